#pragma once
// The worker side of NativeSshSession: one SSH connection driven with libssh on the
// thread that calls run(). Not part of the public interface of the layer.
//
// run() goes through TCP connect, key import, key exchange, host-key check,
// authentication and shell start, then moves shell bytes until the shell ends or
// close is requested. libssh is used in non-blocking mode only; every wait is one
// poll() on the socket and a wake-up pipe, with the keep-alive as the only time-out,
// so an idle connection costs no CPU. Back-pressure works through the SSH window:
// while the consumer lags, the channel is not read, so libssh does not widen the window
// and the server stops sending. Since libssh reopens its whole window after any read,
// it is read only once everything taken from it before has been delivered, and then
// in full; the server is therefore never more than libssh's window (about 1.2 MB)
// ahead of what the consumer has been given. After input the consumer is caught up:
// what is held and what libssh holds go at once, up to 4 MiB outstanding, so it sees
// the backlog whole (see readAvailable()).
//
// Jump hosts: every hop's session and relay share the connection's one ssh_event. In
// run() the shell's loop pumps them itself. A connection handed out by establish()
// is driven in blocking calls on the caller's thread, which then uses the target's
// session only: the hops (their sessions, relays and the socket pair the target's
// session talks over) are pumped by a relay thread owned by the connection, the only
// thread that touches them from then on, until release() stops it before freeing them.
// The relays hold at most PortForwarder::kLinkBuffer per direction, so a side that
// lags stops the other through the SSH window rather than making the relay buffer.
//
// The class is implemented in four files, one part of the connection each (its life,
// the route to the target, signing in, the shell); ssh_connection_state.h lists them.
//
// Threads: run() and the sink calls happen on the worker thread. write(), resize(),
// acknowledge() and requestClose() may be called from any thread; they queue work and
// wake the worker. The object must outlive run().

#include "ssh/net_socket.h"
#include "ssh/ssh_session.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmor {

class KnownHosts;

namespace detail {

// Stands for the host inside ConnectFailure::text.
inline constexpr QChar kHostMark = QChar(0xFFFC);

// A failed attempt. `text` is the failure in the words of the library, the system or
// this layer, and it alone picks the user-facing message (NativeSshSession::_friendly).
// The host name never takes part in that choice: where the host belongs in the text,
// the text holds kHostMark, replaced by `host` only in the message chosen. `cause`,
// when set, follows the message (what the mapping would otherwise hide).
struct ConnectFailure {
    QString text;
    QString host;
    QString cause;
    QString hop; // the jump host that failed (its name); empty for the target itself
};

// What the connection reports, in this order: at most one of connected/failed, any
// output and errors after connected, closed (only after connected), finished (last).
class SshConnectionSink {
public:
    virtual ~SshConnectionSink() = default;
    virtual void connectionConnected() = 0;
    virtual void connectionFailed(const ConnectFailure& failure) = 0;
    virtual void connectionOutput(const QByteArray& chunk) = 0;
    virtual void connectionError(const QString& rawError) = 0;
    virtual void connectionClosed() = 0;
    virtual void connectionFinished() = 0;
    // A port forward changed state (between connected and closed).
    virtual void connectionForward(int /*index*/, const SshForwardStatus& /*status*/) {}
};

struct SshConnectionSettings {
    SshBackendConfig config;
    std::shared_ptr<KnownHosts> knownHosts;
    qint64 maxUnacknowledged = 256 * 1024;
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(15);
};

class SshConnection {
public:
    SshConnection(SshConnectionSettings settings, SshConnectionSink* sink);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    void run();

    // For a caller that brings its own channels (the file transfer workers): the
    // attempt of run() up to a signed-in session, with the same host-key check before
    // authentication, on the calling thread. No sink call is made; `sink` may be null.
    // Returns the session, switched to blocking mode with `timeoutSeconds` as the
    // limit of every wait, or null with `failure` set. The session stays owned by this
    // object; release() ends it. Through jump hosts, the relay thread runs from here
    // until release().
    ssh_session establish(ConnectFailure& failure, long timeoutSeconds);
    // Ends the connection of establish() (no disconnect message). Worker thread only.
    void release();
    // Cuts the socket of an established connection from any thread: every blocking
    // call on it returns with an error soon after.
    void abortSocket();

    void write(const QByteArray& bytes);
    void resize(int columns, int rows);
    void acknowledge(qint64 bytes);
    void requestClose();
    // Starts a held forward (SshForward::held) once the shell runs; any thread.
    void startForward(int index);

    // How the host text of a target is looked up: the name handed to the resolver (an
    // IPv6 literal without brackets and with its zone, or the ASCII form of a host
    // name), and whether it is a numeric address that must never be looked up as a
    // name. An empty name: the text cannot name a host.
    struct HostLookup {
        QByteArray name;
        bool numeric = false;
    };
    static HostLookup hostLookup(const QString& host);

    // The version token of our identification line and the algorithm preference lists.
    static const char* const kKeyExchange;
    static const char* const kHostKeys;
    static const char* const kCiphers;
    static const char* const kMacs;
    static const char* const kSignatureTypes;

private:
    struct Libssh;

    void openTcp(const SshTarget& target);
    void openThroughHop(const SshTarget& target);
    void checkTarget(const SshTarget& target);
    void createSession(const SshTarget& target);
    void handshake();
    void verifyHostKey();
    void authenticate(const SshCredentials& credentials);
    void reachTarget();
    bool pumpHops();
    void startRelay();
    void stopRelay();
    void relayLoop();
    ssh_session currentSession() const;
    void openShell();
    void shellLoop();
    void shutdown();

    void waitForSocket(const QString& lostText);
    bool connectionLost() const;
    void wake();
    void drainWake();
    void applyCommands();
    bool readAvailable();
    qint64 outputWindow() const; // how much output may be outstanding now
    bool hasBufferedOutput();
    void keepAlive();
    void checkRekeyHostKey();
    void startForwards();
    socket_t connectHere(const QString& host, int port, int& error);
    static int onWake(socket_t fd, int revents, void* self);
    static ssh_channel onAgentChannel(ssh_session session, void* self);
    QString sshError() const;

    SshConnectionSettings _settings;
    SshConnectionSink* _sink;
    std::unique_ptr<Libssh> _ssh;
    socket_t _fd = net::kInvalidSocket;
    bool _fdOwnedBySession = false;
    socket_t _wakeRead = net::kInvalidSocket;
    socket_t _wakeWrite = net::kInvalidSocket;
    QString _host; // the target's host without brackets
    int _port = 0; // the target's port once checked
    QString _hostKeyType;
    QString _hostKeyFingerprint;
    bool _inputHeld = false; // the last write left input queued
    // Output taken from libssh and not yet delivered (worker thread only).
    QByteArray _held;
    qsizetype _heldOffset = 0;
    // Catching the consumer up after input (see readAvailable()): Open until libssh has
    // been read once more, Read until that read is delivered.
    enum class CatchUp { Off, Open, Read };
    CatchUp _catchUp = CatchUp::Off;

    std::atomic<bool> _closeRequested{false};
    std::atomic<qint64> _unacknowledged{0};
    std::atomic<bool> _paused{false};
    std::atomic<bool> _woken{false};
    // Pumps the hops of an established connection (see establish()).
    std::thread _relay;
    std::atomic<bool> _relayStop{false};

    std::mutex _commandLock; // guards the four fields below
    bool _established = false; // establish() has handed out the session
    QByteArray _pendingInput;
    std::optional<std::pair<int, int>> _pendingSize;
    std::vector<int> _pendingForwards; // held forwards to start
};

} // namespace detail
} // namespace velmor
