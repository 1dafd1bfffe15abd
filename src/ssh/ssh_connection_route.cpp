// How a connection reaches its target: the first host over TCP (resolved here, each
// address in turn, cut short by close()), and every later one through a "direct-tcpip"
// channel of the jump host before it, joined by a PortForwarder relay to one end of a
// socket pair whose other end the next session uses as its socket. The hops stay in
// Libssh::hops, first to last; each is signed in to exactly as a direct connection
// (ssh_connection_sign_in.cpp). While the shell runs its loop pumps the relays; once
// establish() has handed the target's session out, the relay thread does (relayLoop),
// alone, until stopRelay().
#include "crypto/openssl_thread.h"
#include "ssh/ssh_connection_state.h"

#include <QUrl>
#include <cerrno>

namespace velmor::detail {

using namespace connection;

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

} // namespace velmor::detail
