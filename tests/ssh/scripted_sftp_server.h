#pragma once
// An SFTP server on a loopback port, built on libssh's server side, serving a tree
// the test describes, for what a real sshd will not list or do: a folder entry with an
// empty name, names holding "/", a folder of more entries than a walk takes, folders
// nested without end, a file that ends before the size it states, a write that waits
// until the test lets it through. It accepts the password "secret" for any user, and
// serves each connection on a thread of its own (a client holds several at once).
// Files written by the client are kept in memory and listed like the others.
//
// The tree is two functions the test gives: what is at a path, and what a folder
// lists. Paths come to them without a trailing "/" ("/a/b/" is "/a/b", as a real
// server takes it), otherwise as the client sent them. Both are called on the
// server's connection threads.

#include "support/loopback_socket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmor::test {

struct ScriptedNode {
    bool folder = false;
    QByteArray content; // a file's bytes
    qint64 size = -1;   // the size it states; -1: its content's
    quint32 mode = 0644;
    qint64 mtime = 1700000000;
};

struct ScriptedEntry {
    QByteArray name;
    ScriptedNode node;
};

struct ScriptedTree {
    std::function<std::optional<ScriptedNode>(const QByteArray& path)> at;
    std::function<QList<ScriptedEntry>(const QByteArray& path)> list;
    // Called with each write before it is answered; it may hold the write up.
    std::function<void(const QByteArray& path, quint64 offset)> onWrite;
};

class ScriptedSftpServer {
public:
    explicit ScriptedSftpServer(ScriptedTree tree);
    ~ScriptedSftpServer();
    ScriptedSftpServer(const ScriptedSftpServer&) = delete;
    ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

    bool start();
    quint16 port() const { return _port; }
    static QString password() { return QStringLiteral("secret"); }

    // What the client wrote and renamed, in the order it happened.
    QList<QByteArray> written() const;
    QList<std::pair<QByteArray, QByteArray>> renamed() const;

private:
    struct Connection;
    void serve();
    void serveOne(Connection& connection);
    void serveSftp(void* session, void* channel);
    std::optional<ScriptedNode> nodeAt(const QByteArray& path) const;

    ScriptedTree _tree;
    LoopbackSocket _listener;
    quint16 _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    void* _hostKey = nullptr; // ssh_key

    mutable std::mutex _lock; // guards what follows
    std::vector<std::unique_ptr<Connection>> _connections;
    std::map<QByteArray, QByteArray> _files; // written by the client
    QList<QByteArray> _written;
    QList<std::pair<QByteArray, QByteArray>> _renamed;
};

} // namespace velmor::test
