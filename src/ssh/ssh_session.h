#pragma once
// The interactive SSH session that a terminal drives: one object per connection
// attempt. Create it, connect to `output` and `events`, call connect(), then any number
// of write()/resize(), then close().
//
// Threading: the object lives on the thread that created it (the UI thread) and all of
// its methods are called there; both signals are emitted there, in the order the
// connection produced them. Implementations do their network work elsewhere.
//
// Failures are never raised: every failure of an attempt becomes exactly one
// "error:" + message event.

#include <QByteArray>
#include <QList>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace velmor {

struct SshTarget {
    QString host;     // host name or IP address; an IPv6 literal with or without brackets
    qint64 port = 22; // TCP port as stored; an attempt outside 1..65535 fails
    QString username; // user to sign in as
};

// A host text as it is connected to and remembered: white space trimmed, and an IPv6
// literal written in brackets ("[::1]", "[fe80::1%eth0]") taken without them.
inline QString bareHost(const QString& host) {
    const QString trimmed = host.trimmed();
    if (trimmed.size() > 2 && trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']')) &&
        trimmed.contains(QLatin1Char(':')))
        return trimmed.mid(1, trimmed.size() - 2);
    return trimmed;
}

struct SshCredentials {
    std::optional<QString> password;   // empty counts as none
    std::optional<QString> privateKey; // PEM text: OpenSSH, PKCS#1 RSA or SEC1 EC; blank counts as none
    std::optional<QString> passphrase; // of an encrypted private key; empty counts as none
    // Sign in with the keys of the user's running SSH agent (see local_agent.h for
    // where it is looked for); the agent signs, no key passes through this program.
    bool useAgent = false;
};

// One port forward carried by the session (see Host's PortForward for the kinds).
struct SshForward {
    enum class Kind { Local, Remote, Dynamic };
    Kind kind = Kind::Local;
    QString bindAddress; // empty: 127.0.0.1 here (local, dynamic); the server's choice (remote)
    int bindPort = 0;
    QString targetHost; // local: as seen from the server; remote: as seen from here
    int targetPort = 0;
    // Not started with the shell, and reported by no state, until startForward() asks
    // (another session serves its port meanwhile).
    bool held = false;
};

// Where one forward stands. Starting until its listener is up (or the server agreed);
// Active while it takes connections; Failed with a sentence saying why (a busy port,
// a refusal by the server), which never ends the shell; Stopped once the session ended.
struct SshForwardStatus {
    enum class State { Starting, Active, Failed, Stopped };
    State state = State::Starting;
    QString message;     // Failed: the sentence to show
    int boundPort = 0;   // the port listened on (a remote port 0 becomes the server's choice)
    int connections = 0; // connections open through it now
    // The most bytes one of its connections has held at once in one direction, so far
    // (at most PortForwarder::kLinkBuffer: what flow control promises).
    int mostHeld = 0;
};

// One jump host on the way to the target. The first is connected to directly, each
// later one (and then the target) through the one before it; each is signed in to
// with its own credentials and its host key checked against its own remembered key,
// exactly as a direct connection.
struct SshHop {
    QString name; // names the hop in failures: "Jump host “name”: …"
    SshTarget target;
    SshCredentials credentials;
};

struct SshBackendConfig {
    SshTarget target;
    SshCredentials credentials;
    int columns = 80; // terminal size in character cells
    int rows = 24;
    // Started once the shell is open, stopped when the connection ends.
    QList<SshForward> forwards;
    // Lets programs on the server reach the local SSH agent through this connection
    // while it lasts.
    bool agentForwarding = false;
    // The jump hosts, in the order they are passed through (at most 5).
    QList<SshHop> jumps;
};

class SshSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SshSession() override = default;

    // Opens the connection, signs in and starts a shell on an "xterm-256color" pty of
    // the configured size. Completes once "connected" or the attempt's single
    // "error:" event has been emitted. Never raises. A session serves one attempt:
    // later calls do nothing.
    virtual QCoro::Task<void> connect(SshBackendConfig config) = 0;

    // Sends bytes to the shell's standard input at once. Ignored while no shell is open
    // (before "connected" and after close()).
    virtual void write(const QByteArray& bytes) = 0;

    // Tells the remote pty its new size in cells. Ignored while no shell is open and
    // for negative values.
    virtual void resize(int columns, int rows) = 0;

    // Closes the shell and the connection (no disconnect message), ignoring failures.
    // Safe at any time and more than once; a running connect() ends too.
    virtual QCoro::Task<void> close() = 0;

    // Flow control of `output`. By default every chunk counts as consumed once the
    // slots connected to `output` have returned. A consumer that parses later (in
    // slices) turns that off and reports what it has consumed; the session stops
    // reading from the network while too much delivered output is unconsumed, so a
    // flood can never outrun the consumer. Keystrokes are not held back by this.
    virtual void setManualAcknowledge(bool manual) = 0;
    virtual void acknowledge(qint64 bytes) = 0;

    // Starts the held forward at `index` of the configuration (see SshForward::held):
    // at once while the shell runs, or as soon as it starts. Ignored for a forward
    // that is not held, and once the session has ended.
    virtual void startForward(int /*index*/) {}

signals:
    // Raw bytes of the shell's standard output and standard error, interleaved in
    // arrival order.
    void output(const QByteArray& chunk);
    // "connected", "closed", or "error:" followed by a user-facing message.
    void events(const QString& text);
    // The forward at `index` of the configuration changed state (after "connected").
    void forwardStatus(int index, const velmor::SshForwardStatus& status);
};

} // namespace velmor
