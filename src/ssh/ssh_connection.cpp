// SshConnection's life: the commands other threads queue (input, size, acknowledged
// output, close), run() from TCP to the shell's end with its one report of success or
// failure, establish() and release() for callers that bring their own channels, the
// waits every step makes, and the shutdown that frees everything in order. How the
// target is reached, how a session signs in and how the shell runs are in the
// neighbouring files (see ssh_connection_state.h).
#include "ssh/ssh_connection.h"

#include "ssh/ssh_connection_state.h"

namespace velmor::detail {

using namespace connection;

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

void SshConnection::startForward(int index) {
    {
        std::lock_guard guard(_commandLock);
        _pendingForwards.push_back(index);
    }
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
