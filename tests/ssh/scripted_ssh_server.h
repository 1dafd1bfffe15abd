#pragma once
// A small SSH server on a loopback port, built on libssh's server side, for the
// misbehaviours a real sshd will not produce: dropping the connection during the key
// exchange or during authentication, refusing the pty or the shell. It accepts the
// password "secret" for any user. Connections are served one after another on one
// thread; the server stops when the object is destroyed.

#include "support/loopback_socket.h"

#include <QString>
#include <atomic>
#include <thread>

namespace velmor::test {

class ScriptedSshServer {
public:
    enum class Mode { DropDuringKeyExchange, DropDuringAuthentication, RefusePty, RefuseShell };

    explicit ScriptedSshServer(Mode mode);
    ~ScriptedSshServer();
    ScriptedSshServer(const ScriptedSshServer&) = delete;
    ScriptedSshServer& operator=(const ScriptedSshServer&) = delete;

    bool start();
    quint16 port() const { return _port; }
    static QString password() { return QStringLiteral("secret"); }

private:
    void serve();
    void serveOne(LoopbackSocket connection);

    Mode _mode;
    LoopbackSocket _listener;
    quint16 _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    void* _hostKey = nullptr; // ssh_key
};

} // namespace velmor::test
