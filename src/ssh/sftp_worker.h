#pragma once
// The worker side of NativeSftpClient: one thread with one SSH connection and its SFTP
// channel, running jobs in the order they were posted. Not part of the public
// interface of the layer.
//
// Threads: post() and abort() may be called from any thread; a job, ensureConnected(),
// sftp() and drop() only on the worker thread (inside a job). Every posted job runs,
// also after abort(): it then finds no connection and fails at once, so a result that
// a job promises is always delivered. The destructor aborts and joins the thread.

#include "ssh/ssh_connection.h"

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <libssh/sftp.h>
#include <memory>
#include <mutex>
#include <thread>

namespace velmor::detail {

class SftpWorker {
public:
    using Job = std::function<void(SftpWorker&)>;

    SftpWorker(SshConnectionSettings settings, long timeoutSeconds);
    ~SftpWorker();
    SftpWorker(const SftpWorker&) = delete;
    SftpWorker& operator=(const SftpWorker&) = delete;

    void post(Job job);
    // Cuts the connection: the running job's network calls fail soon, later jobs fail
    // at once, and the worker connects no more.
    void abort();
    // Whether abort() was called. Any thread.
    bool aborted() const;

    // Worker thread. Connects and opens the SFTP channel unless that is done and still
    // up; false with `error` (user-facing) set when that fails.
    bool ensureConnected(QString& error);
    // Worker thread. Null unless connected.
    sftp_session sftp() const { return _sftp; }
    ssh_session ssh() const { return _ssh; }
    bool connected() const;
    // Worker thread. Ends the connection (after a failure that left it unusable).
    void drop();
    // The reason of the last failed SFTP call: the server's words where it gave any.
    QString reason() const;
    // What this worker connects with, for another connection to the same place.
    const SshConnectionSettings& settings() const { return _settings; }
    long timeoutSeconds() const { return _timeoutSeconds; }

private:
    void loop();

    SshConnectionSettings _settings;
    long _timeoutSeconds;
    std::mutex _connectionLock; // guards _connection against abort()
    std::unique_ptr<SshConnection> _connection;
    ssh_session _ssh = nullptr;
    sftp_session _sftp = nullptr;

    mutable std::mutex _lock; // guards the fields below
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _stopping = false;
    bool _aborted = false;

    std::thread _thread; // last: starts once everything above is set up
};

} // namespace velmor::detail
