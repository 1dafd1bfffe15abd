#include "ssh/ssh_connection.h"

#include "common/errors.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_private_key.h"

#include <QUrl>
#include <cerrno>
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
    throw Failure{{text, {}, {}}};
}

// `text` holds kHostMark where the host goes.
[[noreturn]] void failFor(const QString& text, const QString& host) {
    throw Failure{{text, host, {}}};
}

QString systemError(int code) {
    return QString::fromStdString(net::errorText(code));
}

// Output is read in large slices: small reads halve the throughput.
constexpr int kReadChunk = 256 * 1024;
// A server that keeps answering "partial success" cannot keep us signing forever.
constexpr int kMaxAuthRequests = 64;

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
};

SshConnection::SshConnection(SshConnectionSettings settings, SshConnectionSink* sink)
    : _settings(std::move(settings)), _sink(sink), _ssh(std::make_unique<Libssh>()) {
    net::openWakePair(_wakeRead, _wakeWrite);
}

SshConnection::~SshConnection() {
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
        openTcp();
        const SshCredentials& credentials = _settings.config.credentials;
        if (credentials.privateKey && !credentials.privateKey->trimmed().isEmpty())
            _ssh->keys = sshkey::importPrivateKeys(*credentials.privateKey, credentials.passphrase);
        if (_closeRequested)
            throw Aborted{};
        createSession();
        handshake();
        verifyHostKey();
        authenticate();
        openShell();
        connected = true;
        _sink->connectionConnected();
        shellLoop();
    } catch (const Aborted&) {
        if (!connected)
            _sink->connectionFailed({QStringLiteral("Connection closed"), {}, {}});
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
            _sink->connectionFailed({text, {}, {}});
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
        openTcp();
        const SshCredentials& credentials = _settings.config.credentials;
        if (credentials.privateKey && !credentials.privateKey->trimmed().isEmpty())
            _ssh->keys = sshkey::importPrivateKeys(*credentials.privateKey, credentials.passphrase);
        if (_closeRequested)
            throw Aborted{};
        createSession();
        handshake();
        verifyHostKey();
        authenticate();
        _ssh->keys.clear();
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
        failure = {QStringLiteral("Connection closed"), {}, {}};
    } catch (const Failure& f) {
        failure = f.report;
    } catch (const std::exception& e) {
        failure = {QString::fromUtf8(e.what()), {}, {}};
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

void SshConnection::openTcp() {
    const SshTarget& target = _settings.config.target;
    // The stored port is checked as it is: narrowed first, 2^32 + 22 would become 22.
    if (target.port < 1 || target.port > 65535)
        fail(QStringLiteral("Invalid port %1: a port runs from 1 to 65535").arg(target.port));
    _port = int(target.port);
    _host = bareHost(target.host);
    const QString shown = target.host.trimmed();

    const HostLookup lookup = hostLookup(target.host);
    const QString invalid = QStringLiteral("Invalid host name: ") + kHostMark;
    if (lookup.name.isEmpty())
        failFor(invalid, shown);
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

void SshConnection::createSession() {
    ssh_session s = ssh_new();
    if (!s)
        fail(QStringLiteral("Could not create the SSH session"));
    _ssh->session = s;
    const SshTarget& target = _settings.config.target;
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
    ssh_set_blocking(s, 0);
}

void SshConnection::handshake() {
    ssh_session s = _ssh->session;
    if (ssh_options_set(s, SSH_OPTIONS_FD, &_fd) != SSH_OK)
        fail(sshError());
    // From here on the session closes the socket.
    _fdOwnedBySession = true;
    int rc = ssh_connect(s);
    // The session's socket joins the event once the first call has set it up.
    _ssh->event = ssh_event_new();
    if (!_ssh->event ||
        ssh_event_add_fd(_ssh->event, _wakeRead, POLLIN, &SshConnection::onWake, this) != SSH_OK)
        fail(QStringLiteral("Could not set up waiting for the connection"));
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
        throw Failure{{QStringLiteral("Host key not checked"), {}, e.message()}};
    }
    if (verdict == KnownHosts::Verdict::Mismatch)
        failFor(QStringLiteral("Host key verification failed: %1:%2 offered %3 %4, but %5 %6 is remembered")
                    .arg(QString(kHostMark))
                    .arg(_port)
                    .arg(_hostKeyType, _hostKeyFingerprint, remembered.keyType, remembered.fingerprint),
                _host);
}

void SshConnection::authenticate() {
    ssh_session s = _ssh->session;
    const auto& password = _settings.config.credentials.password;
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

// Reads what libssh has (and what the socket holds) into chunks for the sink, as long
// as the consumer keeps up. True when anything was delivered.
bool SshConnection::readAvailable() {
    ssh_channel c = _ssh->channel;
    bool delivered = false;
    while (_unacknowledged.load() < _settings.maxUnacknowledged) {
        QByteArray chunk(kReadChunk, Qt::Uninitialized);
        int filled = 0;
        bool more = true;
        while (more && filled < kReadChunk) {
            more = false;
            for (int stream = 0; stream < 2 && filled < kReadChunk; ++stream) {
                const int n = ssh_channel_read_nonblocking(c, chunk.data() + filled,
                                                           uint32_t(kReadChunk - filled), stream);
                if (n > 0) {
                    filled += n;
                    more = true;
                }
            }
        }
        if (filled == 0)
            break;
        chunk.truncate(filled);
        _unacknowledged.fetch_add(filled);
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

void SshConnection::shellLoop() {
    ssh_channel c = _ssh->channel;
    ssh_set_counters(_ssh->session, nullptr, &_ssh->received);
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

        const bool canRead = _unacknowledged.load() < _settings.maxUnacknowledged;
        if (canRead && hasBufferedOutput())
            continue;
        // The shell is over once the channel (or the whole connection) is closed and
        // everything it sent has been delivered; while the consumer lags, the tail waits.
        const bool ended = connectionLost() || ssh_channel_is_closed(c);
        if (ended && !hasBufferedOutput())
            return;

        const auto now = Clock::now();
        if (now >= nextKeepAlive && !ended) {
            keepAlive();
            nextKeepAlive = now + _settings.keepAliveInterval;
            continue;
        }
        if (!canRead) {
            _paused.store(true);
            if (_unacknowledged.load() < _settings.maxUnacknowledged) {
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
        ssh_event_dopoll(_ssh->event, ended ? -1 : int(std::max<qint64>(wait, 0)));
    }
}

// ---- waiting and closing -----------------------------------------------------------

bool SshConnection::connectionLost() const {
    ssh_session s = _ssh->session;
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
    ssh_event_dopoll(_ssh->event, -1);
    if (_closeRequested)
        throw Aborted{};
}

int SshConnection::onWake(socket_t /*fd*/, int /*revents*/, void* self) {
    auto* connection = static_cast<SshConnection*>(self);
    connection->drainWake();
    connection->_woken.store(true);
    return 0;
}

void SshConnection::shutdown() {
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
    if (_ssh->event) {
        if (_ssh->sessionInEvent)
            ssh_event_remove_session(_ssh->event, _ssh->session);
        ssh_event_remove_fd(_ssh->event, _wakeRead);
        ssh_event_free(_ssh->event);
        _ssh->event = nullptr;
    }
    if (_ssh->session) {
        // No disconnect message: the socket is simply closed.
        ssh_silent_disconnect(_ssh->session);
        ssh_free(_ssh->session);
        _ssh->session = nullptr;
    }
    if (!_fdOwnedBySession)
        net::closeSocket(_fd);
    _fd = net::kInvalidSocket;
    _ssh->keys.clear();
}

QString SshConnection::sshError() const {
    return _ssh->session ? QString::fromUtf8(ssh_get_error(_ssh->session)) : QString();
}

} // namespace velmor::detail
