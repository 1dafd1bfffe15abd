// The running shell: its channel, pty and (when asked) agent forwarding, then the loop
// that moves bytes until the shell ends or close() is requested. Output goes to the
// sink within the consumer's window, read from libssh only once everything read before
// is delivered, and caught up at once after input (readAvailable()); input and pty
// sizes queued by other threads are applied each round; keep-alives go while the
// connection is idle. Port forwards start with the shell and remote forwards' targets
// are connected here (connectHere); each agent channel the server opens is joined to
// a new connection to the local agent.
#include "ssh/local_agent.h"
#include "ssh/ssh_connection_state.h"

#include <algorithm>
#include <cerrno>
#include <libssh/server.h> // ssh_send_keepalive

namespace velmor::detail {

using namespace connection;

namespace {

// Output is delivered in large slices (up to the consumer's window): small ones halve
// the throughput.
constexpr int kReadChunk = 256 * 1024;
// After input, the window opens this far until what libssh held then is delivered.
constexpr qint64 kCatchUpWindow = 4 * 1024 * 1024;

} // namespace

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
    std::vector<int> forwards;
    {
        std::lock_guard guard(_commandLock);
        input.swap(_pendingInput);
        size.swap(_pendingSize);
        forwards.swap(_pendingForwards);
    }
    if (_ssh->forwarder)
        for (const int index : forwards)
            _ssh->forwarder->startHeld(index);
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

} // namespace velmor::detail
