#include "ssh/ssh_connection.h"

#include "common/errors.h"
#include "crypto/openssl_thread.h"
#include "ssh/known_hosts.h"
#include "ssh/local_agent.h"
#include "ssh/port_forwarder.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_private_key.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h> // ssh_send_keepalive
#include <vector>

namespace velmor::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The attempt was ended by close(); not a failure of the connection.
struct Aborted {};

// A failure whose text reaches the user (through the session's mapping).
struct Failure {
    ConnectFailure report;
};

[[noreturn]] void fail(const QString& text) {
    throw Failure{{text, {}, {}, {}}};
}

// `text` holds kHostMark where the host goes.
[[noreturn]] void failFor(const QString& text, const QString& host) {
    throw Failure{{text, host, {}, {}}};
}

QString systemError(int code) {
    return QString::fromStdString(net::errorText(code));
}

// Output is delivered in large slices (up to the consumer's window): small ones halve
// the throughput.
constexpr int kReadChunk = 256 * 1024;
// After input, the window opens this far until what libssh held then is delivered.
constexpr qint64 kCatchUpWindow = 4 * 1024 * 1024;
// A server that keeps answering "partial success" cannot keep us signing forever.
constexpr int kMaxAuthRequests = 64;
// Longest wait while jump hosts relay: a hop's channel can hold bytes that no socket
// announces any more (libssh took them in during another call), and under Wine a wait
// was seen to miss the relay's own socket pair. A bounded wait pumps the hops again.
constexpr int kHopRecheckMs = 50;

// The public key blob of a key, or nothing.
QByteArray publicKeyBlob(ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || !base64)
        return {};
    const QByteArray blob = QByteArray::fromBase64(QByteArray(base64));
    ssh_string_free_char(base64);
    return blob;
}

} // namespace

const char* const SshConnection::kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256";
const char* const SshConnection::kHostKeys =
    "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256";
const char* const SshConnection::kCiphers =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes128-ctr";
const char* const SshConnection::kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,"
    "hmac-sha2-512,hmac-sha1";
// RSA keys sign with SHA-256.
const char* const SshConnection::kSignatureTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-256";

struct SshConnection::Libssh {
    ssh_session session = nullptr;
    // Polls the session's socket (with the read/write interest libssh keeps) and the
    // wake-up pipe. Every wait goes through it, so output that libssh has queued is
    // always written while waiting.
    ssh_event event = nullptr;
    bool sessionInEvent = false;
    ssh_channel channel = nullptr;
    std::vector<sshkey::UniqueSshKey> keys;
    sshkey::UniqueSshKey hostKey;
    // Counts the packets libssh takes in, whichever call does it (see shellLoop).
    ssh_counter_struct received{};
    // The port forwards, while the shell runs.
    std::unique_ptr<PortForwarder> forwarder;
    // The jump hosts passed through, in order: each one's session, and the relay
    // between the channel it opened to the next hop and that hop's end of a socket
    // pair (the next session's socket).
    struct Hop {
        ssh_session session = nullptr;
        bool inEvent = false;
        std::unique_ptr<PortForwarder> relay;
    };
    std::vector<Hop> hops;
    // Agent forwarding: the callback that takes the server's agent channels, and the
    // relay between each of them and a connection to the local agent.
    ssh_callbacks_struct callbacks{};
    std::unique_ptr<PortForwarder> agentRelay;
};

SshConnection::SshConnection(SshConnectionSettings settings, SshConnectionSink* sink)
    : _settings(std::move(settings)), _sink(sink), _ssh(std::make_unique<Libssh>()) {
    net::openWakePair(_wakeRead, _wakeWrite);
}

SshConnection::~SshConnection() {
    stopRelay();
    net::closeSocket(_wakeRead);
    net::closeSocket(_wakeWrite);
}

// ---- commands from other threads -------------------------------------------------

void SshConnection::wake() {
    net::ring(_wakeWrite);
}

void SshConnection::drainWake() {
    net::drain(_wakeRead);
}

void SshConnection::write(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    {
        std::lock_guard guard(_commandLock);
        _pendingInput.append(bytes);
    }
    wake();
}

void SshConnection::resize(int columns, int rows) {
    {
        std::lock_guard guard(_commandLock);
        _pendingSize = std::make_pair(columns, rows);
    }
    wake();
}

void SshConnection::acknowledge(qint64 bytes) {
    _unacknowledged.fetch_sub(bytes);
    if (_unacknowledged.load() < _settings.maxUnacknowledged && _paused.exchange(false))
        wake();
}

void SshConnection::requestClose() {
    _closeRequested.store(true);
    wake();
}

// ---- the attempt -----------------------------------------------------------------

void SshConnection::run() {
    bool connected = false;
    try {
        if (_wakeRead == net::kInvalidSocket)
            fail(QStringLiteral("Could not create the session's wake-up pipe"));
        reachTarget();
        openShell();
        connected = true;
        _sink->connectionConnected();
        shellLoop();
    } catch (const Aborted&) {
        if (!connected)
            _sink->connectionFailed({QStringLiteral("Connection closed"), {}, {}, {}});
    } catch (const Failure& f) {
        if (connected)
            _sink->connectionError(QString(f.report.text).replace(kHostMark, f.report.host));
        else
            _sink->connectionFailed(f.report);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        if (connected)
            _sink->connectionError(text);
        else
            _sink->connectionFailed({text, {}, {}, {}});
    }
    shutdown();
    if (connected)
        _sink->connectionClosed();
    _sink->connectionFinished();
}

ssh_session SshConnection::establish(ConnectFailure& failure, long timeoutSeconds) {
    try {
        if (_wakeRead == net::kInvalidSocket)
            fail(QStringLiteral("Could not create the session's wake-up pipe"));
        reachTarget();
        _ssh->keys.clear();
        // No shell loop runs in blocking mode to move the hops' bytes.
        if (!_ssh->hops.empty())
            startRelay();
        ssh_options_set(_ssh->session, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
        ssh_set_blocking(_ssh->session, 1);
        {
            std::lock_guard guard(_commandLock);
            _established = true;
        }
        if (_closeRequested)
            throw Aborted{};
        return _ssh->session;
    } catch (const Aborted&) {
        failure = {QStringLiteral("Connection closed"), {}, {}, {}};
    } catch (const Failure& f) {
        failure = f.report;
    } catch (const std::exception& e) {
        failure = {QString::fromUtf8(e.what()), {}, {}, {}};
    }
    release();
    return nullptr;
}

void SshConnection::release() {
    {
        std::lock_guard guard(_commandLock);
        _established = false;
    }
    shutdown();
}

void SshConnection::abortSocket() {
    _closeRequested.store(true);
    wake();
    // Only the socket's state changes here; the worker still closes and frees it, and
    // the lock keeps it from doing so meanwhile.
    std::lock_guard guard(_commandLock);
    if (_established && _fd != net::kInvalidSocket)
        net::shutdownBoth(_fd);
}

// Through every jump host to the target, each one signed in to and checked like a
// direct connection. A failure names the hop it happened at (for a hop that could not
// reach the next one, that hop).
void SshConnection::reachTarget() {
    const QList<SshHop>& jumps = _settings.config.jumps;
    for (qsizetype i = 0; i <= jumps.size(); ++i) {
        const bool last = i == jumps.size();
        const SshTarget& target = last ? _settings.config.target : jumps[i].target;
        const SshCredentials& credentials = last ? _settings.config.credentials : jumps[i].credentials;
        QString hop = i == 0 ? (last ? QString() : jumps[0].name) : jumps[i - 1].name;
        try {
            if (i == 0)
                openTcp(target);
            else
                openThroughHop(target);
            hop = last ? QString() : jumps[i].name;
            _ssh->keys.clear();
            if (credentials.privateKey && !credentials.privateKey->trimmed().isEmpty())
                _ssh->keys = sshkey::importPrivateKeys(*credentials.privateKey, credentials.passphrase);
            if (_closeRequested)
                throw Aborted{};
            createSession(target);
            handshake();
            verifyHostKey();
            authenticate(credentials);
        } catch (Failure& f) {
            f.report.hop = hop;
            throw;
        } catch (const Aborted&) {
            throw;
        } catch (const std::exception& e) {
            throw Failure{{QString::fromUtf8(e.what()), {}, {}, hop}};
        }
        if (!last) {
            // This session now carries the rest of the way.
            Libssh::Hop passed;
            passed.session = std::exchange(_ssh->session, nullptr);
            passed.inEvent = std::exchange(_ssh->sessionInEvent, false);
            _ssh->hops.push_back(std::move(passed));
            _fd = net::kInvalidSocket;
            _fdOwnedBySession = false;
            _ssh->hostKey.reset();
        }
    }
}

void SshConnection::checkTarget(const SshTarget& target) {
    // The stored port is checked as it is: narrowed first, 2^32 + 22 would become 22.
    if (target.port < 1 || target.port > 65535)
        fail(QStringLiteral("Invalid port %1: a port runs from 1 to 65535").arg(target.port));
    _port = int(target.port);
    _host = bareHost(target.host);
    if (hostLookup(target.host).name.isEmpty())
        failFor(QStringLiteral("Invalid host name: ") + kHostMark, target.host.trimmed());
}

// A connection to `target` opened by the last hop passed; the next session talks over
// one end of a socket pair, the hop's relay moves the bytes between the other end and
// the channel.
void SshConnection::openThroughHop(const SshTarget& target) {
    checkTarget(target);
    Libssh::Hop& via = _ssh->hops.back();
    ssh_channel channel = ssh_channel_new(via.session);
    if (!channel)
        fail(QString::fromUtf8(ssh_get_error(via.session)));
    // The hop resolves names itself; an IPv6 literal goes without brackets.
    const QByteArray host = _host.toUtf8();
    int rc;
    while ((rc = ssh_channel_open_forward(channel, host.constData(), _port, "127.0.0.1", 0)) == SSH_AGAIN) {
        try {
            waitForSocket(QStringLiteral("Connection closed"));
        } catch (...) {
            ssh_channel_free(channel);
            throw;
        }
    }
    if (rc != SSH_OK) {
        const QString error = QString::fromUtf8(ssh_get_error(via.session));
        ssh_channel_free(channel);
        failFor(QStringLiteral("Could not reach %1:%2 through the jump host: %3")
                    .arg(QString(kHostMark))
                    .arg(_port)
                    .arg(error),
                target.host.trimmed());
    }
    socket_t ours = net::kInvalidSocket;
    socket_t theirs = net::kInvalidSocket;
    if (!net::openStreamPair(ours, theirs)) {
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        fail(QStringLiteral("Could not create the connection through the jump host"));
    }
    via.relay = std::make_unique<PortForwarder>(via.session, _ssh->event, QList<SshForward>{}, nullptr, nullptr);
    via.relay->adopt(ours, channel);
    _fd = theirs;
    _fdOwnedBySession = false;
}

bool SshConnection::pumpHops() {
    bool moved = false;
    for (Libssh::Hop& hop : _ssh->hops)
        if (hop.relay)
            moved = hop.relay->pump() || moved;
    return moved;
}

// From here on the target's session waits on its own socket only (a session left in
// the shared event would poll, and so drive, the hops' sessions from the caller's
// thread), and the relay thread alone touches the event and the hops.
void SshConnection::startRelay() {
    if (_ssh->sessionInEvent) {
        ssh_event_remove_session(_ssh->event, _ssh->session);
        _ssh->sessionInEvent = false;
    }
    _relayStop.store(false);
    _relay = std::thread([this] { relayLoop(); });
}

void SshConnection::stopRelay() {
    if (!_relay.joinable())
        return;
    _relayStop.store(true);
    wake();
    _relay.join();
}

// As a wait of the shell's loop: every round moves what it can, and the wait is
// bounded by kHopRecheckMs for bytes a hop's channel holds that no socket announces.
// A hop that goes away closes its relay's socket, which the target's session then
// finds closed; the loop itself runs until stopRelay().
void SshConnection::relayLoop() {
    const OpenSslThreadRelease release;
    while (!_relayStop.load()) {
        if (pumpHops())
            continue;
        ssh_event_dopoll(_ssh->event, kHopRecheckMs);
        _woken.store(false);
    }
}

ssh_session SshConnection::currentSession() const {
    if (_ssh->session)
        return _ssh->session;
    return _ssh->hops.empty() ? nullptr : _ssh->hops.back().session;
}

void SshConnection::openTcp(const SshTarget& target) {
    checkTarget(target);
    const QString shown = target.host.trimmed();
    const HostLookup lookup = hostLookup(target.host);
    const QString invalid = QStringLiteral("Invalid host name: ") + kHostMark;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (lookup.numeric)
        hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc =
        ::getaddrinfo(lookup.name.constData(), QByteArray::number(_port).constData(), &hints, &found);
    if (rc != 0 && lookup.numeric)
        failFor(invalid, shown);
    if (rc != 0)
        failFor(QStringLiteral("Could not resolve %1: %2")
                    .arg(QString(kHostMark), QString::fromLocal8Bit(net::resolveErrorText(rc))),
                shown);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    if (_closeRequested)
        throw Aborted{};

    int lastError = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        // As long as the system's own connect takes; close() cuts it short.
        int error = 0;
        const socket_t fd = net::connectStream(*a, _wakeRead, [this] { return _closeRequested.load(); }, error);
        if (fd != net::kInvalidSocket) {
            _fd = fd;
            return;
        }
        if (_closeRequested)
            throw Aborted{};
        lastError = error;
    }
    fail(systemError(lastError));
}

SshConnection::HostLookup SshConnection::hostLookup(const QString& host) {
    const QString bare = bareHost(host);
    HostLookup lookup;
    // Only an IPv6 literal holds a ":" (no name can, and the port is not part of the
    // text); it is passed on as it is, a zone ("%eth0") included. Names go in their
    // ASCII form, which is empty for text that cannot be a name.
    if (bare.contains(QLatin1Char(':'))) {
        lookup.name = bare.toUtf8();
        lookup.numeric = true;
    } else {
        lookup.name = QUrl::toAce(bare);
    }
    if (lookup.name.contains('\0'))
        lookup.name.clear();
    return lookup;
}

void SshConnection::createSession(const SshTarget& target) {
    ssh_session s = ssh_new();
    if (!s)
        fail(QStringLiteral("Could not create the SSH session"));
    _ssh->session = s;
    const QByteArray host = _host.toUtf8();
    const QByteArray user = target.username.toUtf8();
    const unsigned int port = unsigned(_port);
    const int no = 0;
    const int logLevel = SSH_LOG_NOLOG;
#ifdef Q_OS_WIN
    const char* nowhere = "NUL";
#else
    const char* nowhere = "/dev/null";
#endif
    // Only what is set here counts: no configuration files, and no known_hosts files
    // (they would reorder the host key preferences).
    const bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &logLevel) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_HOST, host.constData()) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_USER, user.constData()) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, nowhere) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no") == SSH_OK &&
                    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kSignatureTypes) == SSH_OK;
    if (!ok)
        fail(sshError());
#ifdef Q_OS_WIN
    // Signing in with the agent goes through libssh's automatic public key sign-in
    // there (see authenticate()), which would go on to key files in this folder: a
    // folder under a file, which cannot exist, so it finds none.
    const QByteArray noKeys = QFile::encodeName(QCoreApplication::applicationFilePath() + QStringLiteral("/no-keys"));
    if (ssh_options_set(s, SSH_OPTIONS_SSH_DIR, noKeys.constData()) != SSH_OK)
        fail(sshError());
#endif
    ssh_set_blocking(s, 0);
}

void SshConnection::handshake() {
    ssh_session s = _ssh->session;
    if (ssh_options_set(s, SSH_OPTIONS_FD, &_fd) != SSH_OK)
        fail(sshError());
    // From here on the session closes the socket.
    _fdOwnedBySession = true;
    int rc = ssh_connect(s);
    // The session's socket joins the event once the first call has set it up. One
    // event serves every hop's session.
    if (!_ssh->event) {
        _ssh->event = ssh_event_new();
        if (!_ssh->event ||
            ssh_event_add_fd(_ssh->event, _wakeRead, POLLIN, &SshConnection::onWake, this) != SSH_OK)
            fail(QStringLiteral("Could not set up waiting for the connection"));
    }
    _ssh->sessionInEvent = ssh_event_add_session(_ssh->event, s) == SSH_OK;
    if (rc == SSH_AGAIN && !_ssh->sessionInEvent)
        fail(QStringLiteral("Could not set up waiting for the connection"));
    while (rc == SSH_AGAIN) {
        waitForSocket(QStringLiteral("Connection closed during key exchange"));
        rc = ssh_connect(s);
    }
    if (rc != SSH_OK) {
        const QString error = sshError();
        fail(error.isEmpty() ? QStringLiteral("Connection closed during key exchange") : error);
    }
    // libssh turns its socket to blocking mode once connected and then writes all it
    // holds in one send, waiting until it is taken. Through a hop the socket is one end
    // of a pair whose other end a relay reads, on this thread or the relay thread, which
    // itself may be the one writing: a send larger than the pair holds would wait for
    // ever. Non-blocking, a send takes what fits and libssh keeps the rest until the
    // socket is writable again (it only writes after the poll said so).
    if (!_ssh->hops.empty() && !net::setBlocking(_fd, false))
        fail(QStringLiteral("Could not create the connection through the jump host"));
}

void SshConnection::verifyHostKey() {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(_ssh->session, &raw) != SSH_OK || !raw)
        fail(QStringLiteral("Host key missing: ") + sshError());
    _ssh->hostKey.reset(raw);
    const QByteArray bytes = publicKeyBlob(raw);
    if (bytes.isEmpty())
        fail(QStringLiteral("Host key could not be read"));
    _hostKeyType = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(raw)));
    _hostKeyFingerprint = sshFingerprint(bytes);

    KnownHosts::Entry remembered;
    KnownHosts::Verdict verdict;
    try {
        verdict = _settings.knownHosts->check(_host, _port, _hostKeyType, _hostKeyFingerprint, &remembered);
    } catch (const VelmorError& e) {
        // Going on unchecked, or without remembering the key, would leave this or the
        // next connection open to an impostor. The cause is shown after the message.
        throw Failure{{QStringLiteral("Host key not checked"), {}, e.message(), {}}};
    }
    if (verdict == KnownHosts::Verdict::Mismatch)
        failFor(QStringLiteral("Host key verification failed: %1:%2 offered %3 %4, but %5 %6 is remembered")
                    .arg(QString(kHostMark))
                    .arg(_port)
                    .arg(_hostKeyType, _hostKeyFingerprint, remembered.keyType, remembered.fingerprint),
                _host);
}

void SshConnection::authenticate(const SshCredentials& credentials) {
    ssh_session s = _ssh->session;
    const auto& password = credentials.password;
    const bool havePassword = password && !password->isEmpty();
    const QByteArray secret = havePassword ? password->toUtf8() : QByteArray();
    const auto& keys = _ssh->keys;

    auto step = [&](auto request) {
        int rc;
        while ((rc = request()) == SSH_AUTH_AGAIN)
            waitForSocket(QStringLiteral("Connection closed before authentication"));
        return rc;
    };
    auto failure = [&] {
        if (!ssh_is_connected(s))
            return QStringLiteral("Connection closed before authentication");
        const QString error = sshError();
        return error.isEmpty() ? QStringLiteral("Connection closed before authentication") : error;
    };

    if (credentials.useAgent) {
#ifdef _WIN32
        // libssh reaches no agent on Windows by itself: it is given a socket that the
        // relay joins to the agent's pipe or Pageant, and signs in with the agent's keys
        // through its automatic sign-in (its own agent sign-in is not exported there).
        QString unavailable;
        const socket_t agent = agent::connect(false, unavailable);
        if (agent == net::kInvalidSocket)
            fail(unavailable);
        if (ssh_set_agent_socket(s, agent) != SSH_OK) {
            net::closeSocket(agent);
            fail(failure());
        }
        // From here on the session closes the agent's socket.
        const int rc = step([&] { return ssh_userauth_publickey_auto(s, nullptr, nullptr); });
#else
        // libssh finds the agent through SSH_AUTH_SOCK; without it there is none to ask.
        const QString socket = qEnvironmentVariable("SSH_AUTH_SOCK");
        if (socket.isEmpty() || !QFileInfo::exists(socket))
            fail(QStringLiteral("No SSH agent is running (SSH_AUTH_SOCK names none)."));
        const int rc = step([&] { return ssh_userauth_agent(s, nullptr); });
#endif
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s))
            fail(failure());
        fail(QStringLiteral("The SSH agent holds no key that this server accepts."));
    }

    if (keys.empty() && !havePassword) {
        const int rc = step([&] { return ssh_userauth_none(s, nullptr); });
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR)
            fail(failure());
        fail(QStringLiteral("All authentication methods failed"));
    }

    size_t nextKey = 0;
    bool passwordTried = false;
    bool first = true;
    int allowed = 0;
    for (int requests = 0; requests < kMaxAuthRequests; ++requests) {
        const bool useKey = nextKey < keys.size() && (first || (allowed & SSH_AUTH_METHOD_PUBLICKEY));
        const bool usePassword =
            !useKey && havePassword && !passwordTried && (first || (allowed & SSH_AUTH_METHOD_PASSWORD));
        if (!useKey && !usePassword)
            break;
        first = false;
        int rc;
        if (useKey) {
            ssh_key key = keys[nextKey++].get();
            rc = step([&] { return ssh_userauth_publickey(s, nullptr, key); });
        } else {
            passwordTried = true;
            rc = step([&] { return ssh_userauth_password(s, nullptr, secret.constData()); });
        }
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR)
            fail(failure());
        if (rc == SSH_AUTH_PARTIAL) {
            nextKey = 0;
            passwordTried = false;
        }
        allowed = ssh_userauth_list(s, nullptr);
    }
    fail(QStringLiteral("All authentication methods failed"));
}

void SshConnection::openShell() {
    ssh_session s = _ssh->session;
    _ssh->channel = ssh_channel_new(s);
    if (!_ssh->channel)
        fail(sshError());
    ssh_channel c = _ssh->channel;
    int rc;
    while ((rc = ssh_channel_open_session(c)) == SSH_AGAIN)
        waitForSocket(QStringLiteral("Connection closed"));
    if (rc != SSH_OK)
        fail(ssh_is_connected(s) ? sshError() : QStringLiteral("Connection closed"));
    const int columns = std::max(0, _settings.config.columns);
    const int rows = std::max(0, _settings.config.rows);
    while ((rc = ssh_channel_request_pty_size(c, "xterm-256color", columns, rows)) == SSH_AGAIN)
        waitForSocket(QStringLiteral("Connection closed"));
    if (rc != SSH_OK)
        fail(QStringLiteral("Failed to start pty"));
    if (_settings.config.agentForwarding) {
        // Before the shell, so that it starts with SSH_AUTH_SOCK set. A server that
        // refuses leaves the shell without it; nothing else changes.
        ssh_callbacks_init(&_ssh->callbacks);
        _ssh->callbacks.userdata = this;
        _ssh->callbacks.channel_open_request_auth_agent_function = &SshConnection::onAgentChannel;
        ssh_set_callbacks(s, &_ssh->callbacks);
        while ((rc = ssh_channel_request_auth_agent(c)) == SSH_AGAIN)
            waitForSocket(QStringLiteral("Connection closed"));
    }
    while ((rc = ssh_channel_request_shell(c)) == SSH_AGAIN)
        waitForSocket(QStringLiteral("Connection closed"));
    if (rc != SSH_OK)
        fail(QStringLiteral("Failed to start shell"));
}

// ---- the running shell -------------------------------------------------------------

void SshConnection::applyCommands() {
    QByteArray input;
    std::optional<std::pair<int, int>> size;
    {
        std::lock_guard guard(_commandLock);
        input.swap(_pendingInput);
        size.swap(_pendingSize);
    }
    ssh_channel c = _ssh->channel;
    if (size)
        ssh_channel_change_pty_size(c, size->first, size->second);
    if (input.isEmpty())
        return;
    const int written = ssh_channel_write(c, input.constData(), uint32_t(input.size()));
    if (written == SSH_ERROR)
        return; // the channel is gone; the loop notices
    if (written > 0)
        _catchUp = CatchUp::Open;
    if (written < input.size()) {
        // The remote window is full (or a key re-exchange holds the session): keep the
        // rest, ahead of anything typed since, and retry on the next socket event.
        std::lock_guard guard(_commandLock);
        _pendingInput.prepend(input.mid(written));
        _inputHeld = true;
    } else {
        _inputHeld = false;
    }
}

bool SshConnection::hasBufferedOutput() {
    ssh_channel c = _ssh->channel;
    return ssh_channel_poll(c, 0) > 0 || ssh_channel_poll(c, 1) > 0;
}

qint64 SshConnection::outputWindow() const {
    return _catchUp == CatchUp::Off ? _settings.maxUnacknowledged
                                    : std::max(_settings.maxUnacknowledged, kCatchUpWindow);
}

// Delivers output to the sink in chunks, never more than the consumer's window
// unacknowledged. True when anything was delivered.
//
// libssh reopens the SSH window to its full size after every read that finds it below
// half, however much it still buffers; reading in small pieces would therefore let the
// server run ahead of the consumer without bound. So whatever libssh holds is taken in
// one read per stream, kept here, and handed on as the window allows; only when it is
// all delivered is libssh read again. The server is then never more than libssh's own
// window (about 1.2 MB) ahead of what is kept here.
//
// Input catches the consumer up: after a write (a key such as Ctrl+C in a flood, a
// paste, a terminal's reply), what is kept here and what libssh holds are delivered at
// once, up to kCatchUpWindow outstanding, so the answer to the input is not queued
// behind them in small windows and the consumer sees the backlog whole (a terminal
// then skips the lines it would push out of its scroll-back). One read of libssh per
// input: a typist in a flood gets no more.
bool SshConnection::readAvailable() {
    ssh_channel c = _ssh->channel;
    bool delivered = false;
    while (_unacknowledged.load() < outputWindow()) {
        if (_heldOffset == _held.size()) {
            _held.clear();
            _heldOffset = 0;
            if (_catchUp == CatchUp::Read) {
                _catchUp = CatchUp::Off;
                if (_unacknowledged.load() >= outputWindow())
                    break;
            }
            for (int stream = 0; stream < 2; ++stream) {
                const int available = ssh_channel_poll(c, stream);
                if (available <= 0)
                    continue;
                const qsizetype at = _held.size();
                _held.resize(at + available);
                const int n = ssh_channel_read_nonblocking(c, _held.data() + at, uint32_t(available), stream);
                _held.truncate(at + std::max(n, 0));
            }
            if (_catchUp == CatchUp::Open)
                _catchUp = CatchUp::Read;
            if (_held.isEmpty())
                break;
        }
        const qsizetype size = qsizetype(std::min<qint64>(
            {qint64(_held.size() - _heldOffset), qint64(kReadChunk), outputWindow() - _unacknowledged.load()}));
        const QByteArray chunk = _held.mid(_heldOffset, size);
        _heldOffset += size;
        _unacknowledged.fetch_add(size);
        _sink->connectionOutput(chunk);
        delivered = true;
    }
    return delivered;
}

void SshConnection::keepAlive() {
    // Sends the keep-alive unless the previous one is unanswered: the first call
    // collects an answered request (or sends when none is out), the second sends when
    // the first only collected.
    ssh_send_keepalive(_ssh->session);
    ssh_send_keepalive(_ssh->session);
}

void SshConnection::checkRekeyHostKey() {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(_ssh->session, &raw) != SSH_OK || !raw)
        return;
    sshkey::UniqueSshKey current(raw);
    if (ssh_key_cmp(current.get(), _ssh->hostKey.get(), SSH_KEY_CMP_PUBLIC) == 0)
        return;
    const QString fingerprint = sshFingerprint(publicKeyBlob(raw));
    fail(QStringLiteral("Host key changed during rekey: was %1 %2, now %3 %4")
             .arg(_hostKeyType, _hostKeyFingerprint,
                  QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(raw))), fingerprint));
}

void SshConnection::startForwards() {
    if (_settings.config.forwards.isEmpty())
        return;
    _ssh->forwarder = std::make_unique<PortForwarder>(
        _ssh->session, _ssh->event, _settings.config.forwards,
        [this](const QString& host, int port, int& error) { return connectHere(host, port, error); },
        [this](int index, const SshForwardStatus& status) { _sink->connectionForward(index, status); });
    _ssh->forwarder->start();
}

// A connection for a remote forward's target, made here. Waits as long as the
// system's connect takes (close() cuts it short); targets are normally local.
socket_t SshConnection::connectHere(const QString& host, int port, int& error) {
    error = EADDRNOTAVAIL;
    const HostLookup lookup = hostLookup(host);
    if (lookup.name.isEmpty() || port < 1 || port > 65535)
        return net::kInvalidSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (lookup.numeric)
        hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(lookup.name.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return net::kInvalidSocket;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        const socket_t fd = net::connectStream(*a, _wakeRead, [this] { return _closeRequested.load(); }, error);
        if (fd != net::kInvalidSocket || _closeRequested)
            return fd;
    }
    return net::kInvalidSocket;
}

void SshConnection::shellLoop() {
    ssh_channel c = _ssh->channel;
    ssh_set_counters(_ssh->session, nullptr, &_ssh->received);
    startForwards();
    auto nextKeepAlive = Clock::now() + _settings.keepAliveInterval;
    for (;;) {
        if (_closeRequested)
            return;
        // Every libssh call may take in packets from the socket, after which the socket
        // no longer wakes the wait below. A round that took in any packet is therefore
        // followed by another before waiting, so nothing it buffered is left lying.
        const uint64_t packetsBefore = _ssh->received.in_packets;
        applyCommands();
        readAvailable();
        checkRekeyHostKey();
        // The wake-up pipe may have been drained while a remote forward's target was
        // connected; a round that moved anything goes round again anyway.
        if (_ssh->forwarder && _ssh->forwarder->pump())
            continue;
        if (pumpHops())
            continue;
        if (_ssh->agentRelay && _ssh->agentRelay->pump())
            continue;

        const bool canRead = _unacknowledged.load() < outputWindow();
        const bool held = _heldOffset < _held.size();
        if (canRead && (held || hasBufferedOutput()))
            continue;
        // The shell is over once the channel (or the whole connection) is closed and
        // everything it sent has been delivered; while the consumer lags, the tail waits.
        const bool ended = connectionLost() || ssh_channel_is_closed(c);
        if (ended && !held && !hasBufferedOutput())
            return;

        const auto now = Clock::now();
        if (now >= nextKeepAlive && !ended && !(_ssh->forwarder && _ssh->forwarder->requestPending())) {
            keepAlive();
            nextKeepAlive = now + _settings.keepAliveInterval;
            continue;
        }
        if (!canRead) {
            _paused.store(true);
            if (_unacknowledged.load() < outputWindow()) {
                _paused.store(false);
                continue;
            }
        }
        // A wake-up that an internal poll of libssh drained is remembered here.
        if (_woken.exchange(false))
            continue;
        if (_ssh->received.in_packets != packetsBefore)
            continue;
        auto wait = std::chrono::duration_cast<milliseconds>(nextKeepAlive - now).count() + 1;
        // Held input is retried soon even if libssh did not say what it waits for.
        if (_inputHeld && !ended)
            wait = std::min<qint64>(wait, 20);
        if (!_ssh->hops.empty())
            wait = std::min<qint64>(wait, kHopRecheckMs);
        ssh_event_dopoll(_ssh->event, ended && _ssh->hops.empty() ? -1 : int(std::max<qint64>(wait, 0)));
    }
}

// ---- waiting and closing -----------------------------------------------------------

bool SshConnection::connectionLost() const {
    ssh_session s = currentSession();
    return !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void SshConnection::waitForSocket(const QString& lostText) {
    // close() sets the flag before it rings, so a ring that libssh drained inside the
    // last call is never missed.
    if (_closeRequested)
        throw Aborted{};
    // libssh may report "again" on a connection it has just found closed; with the
    // socket gone, nothing would ever end the wait.
    if (connectionLost()) {
        const QString error = sshError();
        fail(error.isEmpty() ? lostText : lostText + QStringLiteral(": ") + error);
    }
    // Bytes between the hops move before and after each wait: the step waited for
    // may need them. When any moved, the caller tries its step again first.
    if (pumpHops())
        return;
    ssh_event_dopoll(_ssh->event, _ssh->hops.empty() ? -1 : kHopRecheckMs);
    pumpHops();
    if (_closeRequested)
        throw Aborted{};
}

// The server opens a channel for each program that uses the forwarded agent: it is
// joined to a new connection to the local agent, or refused when there is none.
ssh_channel SshConnection::onAgentChannel(ssh_session session, void* self) {
    auto* connection = static_cast<SshConnection*>(self);
    QString unavailable;
    const socket_t agent = agent::connect(true, unavailable);
    if (agent == net::kInvalidSocket)
        return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) {
        net::closeSocket(agent);
        return nullptr;
    }
    Libssh& ssh = *connection->_ssh;
    if (!ssh.agentRelay)
        ssh.agentRelay = std::make_unique<PortForwarder>(session, ssh.event, QList<SshForward>{}, nullptr, nullptr);
    ssh.agentRelay->adopt(agent, channel);
    return channel;
}

int SshConnection::onWake(socket_t /*fd*/, int /*revents*/, void* self) {
    auto* connection = static_cast<SshConnection*>(self);
    connection->drainWake();
    connection->_woken.store(true);
    return 0;
}

void SshConnection::shutdown() {
    // The relay thread first: from here on this thread alone touches the hops.
    stopRelay();
    // The forwards first: their channels belong to the session.
    _ssh->forwarder.reset();
    _ssh->agentRelay.reset();
    if (_ssh->channel) {
        // EOF and CLOSE as far as not yet sent; every failure is ignored.
        if (ssh_is_connected(_ssh->session) && ssh_channel_is_open(_ssh->channel)) {
            ssh_channel_send_eof(_ssh->channel);
            ssh_channel_close(_ssh->channel);
            ssh_blocking_flush(_ssh->session, 500);
        }
        ssh_channel_free(_ssh->channel);
        _ssh->channel = nullptr;
    }
    if (_ssh->event && _ssh->sessionInEvent)
        ssh_event_remove_session(_ssh->event, _ssh->session);
    _ssh->sessionInEvent = false;
    if (_ssh->session) {
        // No disconnect message: the socket is simply closed.
        ssh_silent_disconnect(_ssh->session);
        ssh_free(_ssh->session);
        _ssh->session = nullptr;
    }
    if (!_fdOwnedBySession)
        net::closeSocket(_fd);
    _fd = net::kInvalidSocket;
    // The hops, from the target back to the first.
    while (!_ssh->hops.empty()) {
        Libssh::Hop& hop = _ssh->hops.back();
        hop.relay.reset();
        if (_ssh->event && hop.inEvent)
            ssh_event_remove_session(_ssh->event, hop.session);
        ssh_silent_disconnect(hop.session);
        ssh_free(hop.session);
        _ssh->hops.pop_back();
    }
    if (_ssh->event) {
        ssh_event_remove_fd(_ssh->event, _wakeRead);
        ssh_event_free(_ssh->event);
        _ssh->event = nullptr;
    }
    _ssh->keys.clear();
}

QString SshConnection::sshError() const {
    return _ssh->session ? QString::fromUtf8(ssh_get_error(_ssh->session)) : QString();
}

} // namespace velmor::detail
