// Signing in to one SSH session, the target's or a jump host's: the session's options
// (only what is set here counts: no configuration or known_hosts files of libssh, and
// our algorithm preferences), the key exchange over the socket the route opened, the
// host-key check against KnownHosts before anything is sent in the user's name (and
// again after every rekey), and authentication: the agent's keys, then the identity's
// keys and password as the server allows them, with "partial success" followed for at
// most kMaxAuthRequests requests. Every failure is a Failure whose text picks the
// user's message; a wait for the server goes through waitForSocket(), so close() ends
// it and the hops keep relaying meanwhile.
#include "common/errors.h"
#include "ssh/known_hosts.h"
#include "ssh/local_agent.h"
#include "ssh/ssh_connection_state.h"
#include "ssh/ssh_key_generator.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace velmor::detail {

using namespace connection;

namespace {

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

} // namespace velmor::detail
