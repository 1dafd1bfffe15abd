#pragma once
// The SSH session over libssh. The object lives on the UI thread; the connection runs
// on one worker thread of its own (started by connect(), ended by close() or by the
// end of the shell), and everything it reports is delivered back to the UI thread in
// order through queued calls, where `output` and `events` are emitted.
//
// Owns: the worker thread and the connection (`_client`) from connect() until the
// worker has finished. Shares: the known-hosts store. Destroying the session closes
// the connection and waits for the worker to end (normally a few milliseconds).

#include "ssh/ssh_session.h"

#include <chrono>
#include <coroutine>
#include <memory>
#include <thread>
#include <vector>

namespace velmor {

class KnownHosts;

namespace detail {
class SshConnection;
class NativeSshRelay;
struct ConnectFailure;
} // namespace detail

class NativeSshSession final : public SshSession {
    Q_OBJECT
public:
    struct Options {
        // Where remembered host keys live; the app folder's file when none is given.
        std::shared_ptr<KnownHosts> knownHosts;
        // Delivered but unacknowledged output above which the worker stops reading
        // (never more is delivered, except right after input: then what is already on
        // its way comes at once, up to 4 MiB outstanding, see SshConnection). Small,
        // because a flood must not queue without bound ahead of the screen.
        qint64 maxUnacknowledged = 256 * 1024;
        std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(15);
    };

    explicit NativeSshSession(QObject* parent = nullptr);
    explicit NativeSshSession(Options options, QObject* parent = nullptr);
    ~NativeSshSession() override;

    QCoro::Task<void> connect(SshBackendConfig config) override;
    void write(const QByteArray& bytes) override;
    void resize(int columns, int rows) override;
    QCoro::Task<void> close() override;
    void setManualAcknowledge(bool manual) override { _manualAcknowledge = manual; }
    void acknowledge(qint64 bytes) override;
    void startForward(int index) override;

    // The user-facing message for a failure text (first matching rule wins):
    // "Authentication failed" or "authentication" -> the authentication message;
    // "Connection refused" -> "Connection refused by the host."; "timed out" or
    // "timeout" -> "Connection timed out."; "Host key" -> "Host key verification
    // failed."; anything else unchanged.
    static QString _friendly(const QString& error);

    // The message of a failed attempt: `text` (holding the host mark where the host
    // goes, see detail::ConnectFailure) mapped by _friendly first, then the host put in
    // and `cause` added, so a host name never picks the message.
    static QString failureMessage(const QString& text, const QString& host, const QString& cause = {});
    // The same for a whole failed attempt; a jump host's failure is prefixed with its
    // name ("Jump host “bastion”: …").
    static QString failureMessage(const detail::ConnectFailure& failure);

private:
    friend class detail::NativeSshRelay;

    // A one-shot signal that coroutines can await on the UI thread.
    struct Latch {
        bool open = false;
        bool failed = false; // the attempt ended with an "error:" event
        std::vector<std::coroutine_handle<>> waiters;
        void release();
    };
    // Holds a plain pointer: the awaiting coroutine keeps the latch alive in a local
    // (temporaries with destructors inside co_await trip GCC 12).
    struct LatchAwaiter {
        Latch* latch;
        bool await_ready() const noexcept { return latch->open; }
        void await_suspend(std::coroutine_handle<> h) { latch->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };

    // Called on the UI thread, in the order the worker reported.
    void _onConnected();
    void _onFailed(const QString& message);
    void _onOutput(const QByteArray& chunk);
    void _onError(const QString& rawError);
    void _onClosed();
    void _onFinished();
    void _joinWorker();

    Options _options;
    bool _started = false;
    bool _shell = false; // a shell is open: write/resize go through
    bool _manualAcknowledge = false;
    std::unique_ptr<detail::NativeSshRelay> _relay;
    std::unique_ptr<detail::SshConnection> _client;
    std::thread _worker;
    std::shared_ptr<Latch> _settled = std::make_shared<Latch>();  // "connected" or failure
    std::shared_ptr<Latch> _finished = std::make_shared<Latch>(); // worker done (or never started)
};

} // namespace velmor
