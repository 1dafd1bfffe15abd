#include "ssh/port_forwarder.h"

#include <cerrno>
#include <algorithm>
#include <libssh/libssh.h>

namespace velmor::detail {

namespace {

// A SOCKS request longer than this is not one.
constexpr int kSocksLimit = 1024;

QString shownAddress(const QString& host, int port) {
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h + QLatin1Char(':') + QString::number(port);
}

QString bindAddressOf(const SshForward& f) {
    const QString a = f.bindAddress.trimmed();
    if (!a.isEmpty())
        return a;
    return f.kind == SshForward::Kind::Remote ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
}

// The reason code of libssh's "Channel opening failure: ... error (N) ..." text.
// Plain text search: no regular expression on the worker thread (its per-thread JIT
// stack is not freed safely in every build).
int openFailureReason(ssh_session session) {
    const QByteArray text(ssh_get_error(session));
    const qsizetype at = text.indexOf("error (");
    if (at < 0)
        return 0;
    const qsizetype start = at + 7;
    const qsizetype end = text.indexOf(')', start);
    bool ok = false;
    const int code = end > start ? text.mid(start, end - start).toInt(&ok) : 0;
    return ok ? code : 0;
}

constexpr int kAdministrativelyProhibited = 1;

} // namespace

struct PortForwarder::Forward {
    SshForward settings; // as the host record gives it
    SshForwardStatus status;
    socket_t listener = net::kInvalidSocket;
    short registered = 0;
    bool dirty = true; // status not yet reported
    bool held = false; // waits for startHeld(); never reported meanwhile
};

struct PortForwarder::Link {
    enum class Phase { Socks, Opening, Open, Done };
    int forward = 0;
    socket_t fd = net::kInvalidSocket;
    short registered = 0;
    ssh_channel channel = nullptr;
    Phase phase = Phase::Open;
    bool greeted = false;
    int socksVersion = 0;
    QByteArray host;
    int port = 0;
    QByteArray toChannel; // read from the socket, not yet taken by the channel
    QByteArray toSocket;  // read from the channel (or SOCKS replies), not yet sent
    bool socketEof = false;
    bool eofSent = false;
    bool channelEof = false;
    bool shutdownSent = false;
};

PortForwarder::PortForwarder(ssh_session session, ssh_event event, QList<SshForward> forwards,
                             ConnectHere connectHere, Report report)
    : _session(session), _event(event), _connectHere(std::move(connectHere)), _report(std::move(report)) {
    for (SshForward& f : forwards) {
        Forward forward;
        forward.held = f.held;
        forward.dirty = !f.held;
        forward.settings = std::move(f);
        _forwards.push_back(std::move(forward));
    }
}

PortForwarder::~PortForwarder() {
    for (auto& link : _adopted)
        _links.push_back(std::move(link));
    for (auto& link : _links)
        closeLink(*link);
    _links.clear();
    for (size_t i = 0; i < _forwards.size(); ++i) {
        Forward& f = _forwards[i];
        watch(f.listener, f.registered, 0);
        net::closeSocket(f.listener);
        f.listener = net::kInvalidSocket;
        if (!f.held && f.status.state != SshForwardStatus::State::Failed) {
            f.status.state = SshForwardStatus::State::Stopped;
            f.status.connections = 0;
            report(int(i));
        }
    }
}

void PortForwarder::report(int index) {
    _forwards[size_t(index)].dirty = false;
    if (_report)
        _report(index, _forwards[size_t(index)].status);
}

void PortForwarder::watch(socket_t fd, short& registered, short wanted) {
    if (fd == net::kInvalidSocket || registered == wanted)
        return;
    if (registered)
        ssh_event_remove_fd(_event, fd);
    registered = 0;
    if (wanted && ssh_event_add_fd(_event, fd, wanted, &PortForwarder::onSocket, this) == SSH_OK)
        registered = wanted;
}

int PortForwarder::onSocket(socket_t, int, void*) {
    // Waking the wait is all: the next round tries every socket without blocking.
    return 0;
}

void PortForwarder::start() {
    for (size_t i = 0; i < _forwards.size(); ++i)
        if (_forwards[i].settings.kind != SshForward::Kind::Remote && !_forwards[i].held)
            listenLocal(int(i)); // remote ones are asked for one at a time in pump()
    stepRemoteListen();
}

void PortForwarder::startHeld(int index) {
    if (index < 0 || size_t(index) >= _forwards.size() || !_forwards[size_t(index)].held)
        return;
    Forward& f = _forwards[size_t(index)];
    f.held = false;
    if (f.settings.kind == SshForward::Kind::Remote) {
        f.dirty = true; // reported as Starting; pump() asks the server
        return;
    }
    listenLocal(index);
}

void PortForwarder::listenLocal(int index) {
    Forward& f = _forwards[size_t(index)];
    const QString address = bindAddressOf(f.settings);
    int error = 0;
    int bound = 0;
    f.listener = net::listenStream(address.toStdString(), f.settings.bindPort, error, bound);
    if (f.listener == net::kInvalidSocket) {
        f.status.state = SshForwardStatus::State::Failed;
        f.status.message =
            error == EADDRINUSE
                ? QStringLiteral("Port %1 on %2 is already in use by another program.")
                      .arg(f.settings.bindPort)
                      .arg(address)
                : QStringLiteral("Could not listen on %1: %2.")
                      .arg(shownAddress(address, f.settings.bindPort), QString::fromStdString(net::errorText(error)));
    } else {
        f.status.state = SshForwardStatus::State::Active;
        f.status.boundPort = bound;
        watch(f.listener, f.registered, POLLIN);
    }
    report(index);
}

bool PortForwarder::requestPending() const {
    return _listening >= 0;
}

bool PortForwarder::stepRemoteListen() {
    for (;;) {
        if (_listening < 0) {
            auto next = std::find_if(_forwards.begin(), _forwards.end(), [](const Forward& f) {
                return f.settings.kind == SshForward::Kind::Remote && !f.held &&
                       f.status.state == SshForwardStatus::State::Starting;
            });
            if (next == _forwards.end())
                return false;
            _listening = int(next - _forwards.begin());
        }
        Forward& f = _forwards[size_t(_listening)];
        const QString address = bindAddressOf(f.settings);
        const QByteArray addressBytes = address.toUtf8();
        int bound = 0;
        const int rc = ssh_channel_listen_forward(_session, addressBytes.constData(), f.settings.bindPort, &bound);
        if (rc == SSH_AGAIN)
            return false;
        if (rc == SSH_OK) {
            f.status.state = SshForwardStatus::State::Active;
            f.status.boundPort = bound > 0 ? bound : f.settings.bindPort;
        } else {
            f.status.state = SshForwardStatus::State::Failed;
            f.status.message = QStringLiteral("The server refused to listen on %1: port forwarding is not "
                                              "allowed there, or the port is in use.")
                                   .arg(shownAddress(address, f.settings.bindPort));
        }
        report(_listening);
        _listening = -1;
    }
}

bool PortForwarder::pump() {
    bool moved = !_adopted.empty();
    for (auto& link : _adopted)
        _links.push_back(std::move(link));
    _adopted.clear();
    if (_listening >= 0 || std::any_of(_forwards.begin(), _forwards.end(), [](const Forward& f) {
            return f.settings.kind == SshForward::Kind::Remote && !f.held &&
                   f.status.state == SshForwardStatus::State::Starting;
        }))
        stepRemoteListen();
    for (size_t i = 0; i < _forwards.size(); ++i)
        if (_forwards[i].listener != net::kInvalidSocket)
            acceptLocal(int(i));
    acceptRemote();
    for (auto& link : _links)
        moved = pumpLink(*link) || moved;
    const auto before = _links.size();
    _links.erase(std::remove_if(_links.begin(), _links.end(),
                                [](const std::unique_ptr<Link>& l) { return l->phase == Link::Phase::Done; }),
                 _links.end());
    if (_links.size() != before)
        moved = true;
    for (size_t i = 0; i < _forwards.size(); ++i)
        if (_forwards[i].dirty) {
            report(int(i));
            moved = true;
        }
    return moved;
}

void PortForwarder::adopt(socket_t fd, ssh_channel channel) {
    auto link = std::make_unique<Link>();
    link->forward = -1;
    link->fd = fd;
    link->channel = channel;
    link->phase = Link::Phase::Open;
    // Taken in at the next pump: this may be called from inside libssh while a pump
    // walks the links.
    _adopted.push_back(std::move(link));
}

void PortForwarder::acceptLocal(int index) {
    Forward& f = _forwards[size_t(index)];
    for (;;) {
        const socket_t fd = net::acceptStream(f.listener);
        if (fd == net::kInvalidSocket)
            return;
        auto link = std::make_unique<Link>();
        link->forward = index;
        link->fd = fd;
        if (f.settings.kind == SshForward::Kind::Dynamic) {
            link->phase = Link::Phase::Socks;
        } else {
            link->phase = Link::Phase::Opening;
            link->host = f.settings.targetHost.toUtf8();
            link->port = f.settings.targetPort;
        }
        ++f.status.connections;
        f.dirty = true;
        _links.push_back(std::move(link));
    }
}

void PortForwarder::acceptRemote() {
    const bool any = std::any_of(_forwards.begin(), _forwards.end(), [](const Forward& f) {
        return f.settings.kind == SshForward::Kind::Remote && f.status.state == SshForwardStatus::State::Active;
    });
    if (!any)
        return;
    for (;;) {
        int port = 0;
        ssh_channel channel = ssh_channel_open_forward_port(_session, 0, &port, nullptr, nullptr);
        if (!channel)
            return;
        auto match = std::find_if(_forwards.begin(), _forwards.end(), [port](const Forward& f) {
            return f.settings.kind == SshForward::Kind::Remote &&
                   f.status.state == SshForwardStatus::State::Active && f.status.boundPort == port;
        });
        socket_t fd = net::kInvalidSocket;
        if (match != _forwards.end()) {
            int error = 0;
            fd = _connectHere(match->settings.targetHost, match->settings.targetPort, error);
        }
        if (fd == net::kInvalidSocket) {
            ssh_channel_close(channel);
            ssh_channel_free(channel);
            continue;
        }
        auto link = std::make_unique<Link>();
        link->forward = int(match - _forwards.begin());
        link->fd = fd;
        link->channel = channel;
        link->phase = Link::Phase::Open;
        ++match->status.connections;
        match->dirty = true;
        _links.push_back(std::move(link));
    }
}

bool PortForwarder::pumpLink(Link& link) {
    switch (link.phase) {
    case Link::Phase::Socks:
        return pumpSocks(link);
    case Link::Phase::Opening:
        return pumpOpening(link);
    case Link::Phase::Open:
        return pumpOpen(link);
    case Link::Phase::Done:
        break;
    }
    return false;
}

bool PortForwarder::pumpSocks(Link& link) {
    bool moved = false;
    if (!link.toSocket.isEmpty()) {
        const long n = net::sendSome(link.fd, link.toSocket.constData(), size_t(link.toSocket.size()));
        if (n == net::kFailed) {
            closeLink(link);
            return true;
        }
        if (n > 0) {
            link.toSocket.remove(0, int(n));
            moved = true;
        }
    }
    // The request is read into toChannel; what follows it is the client's first data.
    char buffer[512];
    const long n = net::receiveSome(link.fd, buffer, sizeof buffer);
    if (n == 0 || n == net::kFailed) {
        closeLink(link);
        return true;
    }
    if (n > 0) {
        link.toChannel.append(buffer, int(n));
        noteHeld(link);
        moved = true;
    }
    for (;;) {
        const SocksStep step = parseSocks(link.toChannel, link.greeted);
        if (step.kind == SocksStep::Kind::NeedMore) {
            if (link.toChannel.size() > kSocksLimit) {
                closeLink(link);
                return true;
            }
            break;
        }
        if (step.kind == SocksStep::Kind::Invalid) {
            if (!step.reply.isEmpty())
                net::sendSome(link.fd, step.reply.constData(), size_t(step.reply.size()));
            closeLink(link);
            return true;
        }
        link.toChannel.remove(0, step.consumed);
        link.socksVersion = step.version;
        if (step.kind == SocksStep::Kind::Greeting) {
            link.greeted = true;
            link.toSocket.append(step.reply);
            continue;
        }
        link.host = step.host;
        link.port = step.port;
        link.phase = Link::Phase::Opening;
        watch(link.fd, link.registered, 0);
        return pumpOpening(link) || true;
    }
    watch(link.fd, link.registered, short(POLLIN | (link.toSocket.isEmpty() ? 0 : POLLOUT)));
    return moved;
}

bool PortForwarder::pumpOpening(Link& link) {
    Forward& f = _forwards[size_t(link.forward)];
    if (!link.channel) {
        link.channel = ssh_channel_new(_session);
        if (!link.channel) {
            closeLink(link);
            return true;
        }
    }
    const int rc = ssh_channel_open_forward(link.channel, link.host.constData(), link.port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) {
        watch(link.fd, link.registered, 0);
        return false;
    }
    if (rc != SSH_OK) {
        if (openFailureReason(_session) == kAdministrativelyProhibited &&
            f.status.state != SshForwardStatus::State::Failed) {
            f.status.state = SshForwardStatus::State::Failed;
            f.status.message = QStringLiteral("The server refused the forward: port forwarding is not allowed there.");
            f.dirty = true;
        }
        if (link.socksVersion) {
            const QByteArray reply = socksReply(link.socksVersion, false);
            net::sendSome(link.fd, reply.constData(), size_t(reply.size()));
        }
        closeLink(link);
        return true;
    }
    if (link.socksVersion)
        link.toSocket.append(socksReply(link.socksVersion, true));
    link.phase = Link::Phase::Open;
    pumpOpen(link);
    return true;
}

bool PortForwarder::pumpOpen(Link& link) {
    ssh_channel c = link.channel;
    bool moved = false;

    // Socket to channel, as far as the window and libssh's queue allow.
    if (!link.socketEof && link.toChannel.size() < kLinkBuffer) {
        const int held = int(link.toChannel.size());
        link.toChannel.resize(kLinkBuffer);
        const long n = net::receiveSome(link.fd, link.toChannel.data() + held, size_t(kLinkBuffer - held));
        link.toChannel.resize(held + int(std::max(n, 0L)));
        if (n == net::kFailed) {
            closeLink(link);
            return true;
        }
        if (n == 0)
            link.socketEof = true;
        if (n >= 0)
            moved = true;
        noteHeld(link);
    }
    if (!link.toChannel.isEmpty() && !(ssh_get_poll_flags(_session) & SSH_WRITE_PENDING)) {
        const uint32_t window = ssh_channel_window_size(c);
        const uint32_t size = std::min<uint32_t>(window, uint32_t(link.toChannel.size()));
        if (size > 0) {
            const int written = ssh_channel_write(c, link.toChannel.constData(), size);
            if (written == SSH_ERROR) {
                closeLink(link);
                return true;
            }
            if (written > 0) {
                link.toChannel.remove(0, written);
                moved = true;
            }
        }
    }
    if (link.socketEof && link.toChannel.isEmpty() && !link.eofSent && ssh_channel_is_open(c)) {
        ssh_channel_send_eof(c);
        link.eofSent = true;
        moved = true;
    }

    // Channel to socket, as far as the socket takes it. libssh takes in a few KiB from
    // its socket per read, so several reads go into one round.
    for (int reads = 0; reads < 32 && !link.channelEof && link.toSocket.size() < kLinkBuffer; ++reads) {
        const int held = int(link.toSocket.size());
        link.toSocket.resize(kLinkBuffer);
        const int n = ssh_channel_read_nonblocking(c, link.toSocket.data() + held, uint32_t(kLinkBuffer - held), 0);
        link.toSocket.resize(held + std::max(n, 0));
        if (n > 0) {
            moved = true;
            continue;
        }
        if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(c) || ssh_channel_is_closed(c)))) {
            link.channelEof = true;
            moved = true;
        } else if (n == SSH_ERROR) {
            closeLink(link);
            return true;
        }
        break;
    }
    noteHeld(link);
    if (!link.toSocket.isEmpty()) {
        const long n = net::sendSome(link.fd, link.toSocket.constData(), size_t(link.toSocket.size()));
        if (n == net::kFailed) {
            closeLink(link);
            return true;
        }
        if (n > 0) {
            link.toSocket.remove(0, int(n));
            moved = true;
        }
    }
    if (link.channelEof && link.toSocket.isEmpty() && !link.shutdownSent) {
        net::shutdownSending(link.fd);
        link.shutdownSent = true;
        moved = true;
    }

    const bool bothDone = link.shutdownSent && link.eofSent;
    const bool channelGone = ssh_channel_is_closed(c) && link.channelEof && link.toSocket.isEmpty();
    if (bothDone || channelGone) {
        closeLink(link);
        return true;
    }
    // What libssh took in beyond what fitted waits in the channel, where no socket
    // event announces it: the caller goes round again.
    if (link.toSocket.isEmpty() && !link.channelEof && ssh_channel_poll(c, 0) > 0)
        moved = true;
    short wanted = 0;
    if (!link.socketEof && link.toChannel.size() < kLinkBuffer)
        wanted |= POLLIN;
    if (!link.toSocket.isEmpty())
        wanted |= POLLOUT;
    watch(link.fd, link.registered, wanted);
    return moved;
}

void PortForwarder::noteHeld(const Link& link) {
    if (link.forward < 0)
        return;
    Forward& f = _forwards[size_t(link.forward)];
    const int held = int(std::max(link.toChannel.size(), link.toSocket.size()));
    if (held > f.status.mostHeld) {
        f.status.mostHeld = held;
        f.dirty = true;
    }
}

void PortForwarder::closeLink(Link& link) {
    if (link.phase == Link::Phase::Done)
        return;
    watch(link.fd, link.registered, 0);
    net::closeSocket(link.fd);
    link.fd = net::kInvalidSocket;
    if (link.channel) {
        if (ssh_channel_is_open(link.channel))
            ssh_channel_close(link.channel);
        ssh_channel_free(link.channel);
        link.channel = nullptr;
    }
    link.phase = Link::Phase::Done;
    if (link.forward < 0)
        return;
    Forward& f = _forwards[size_t(link.forward)];
    f.status.connections = std::max(0, f.status.connections - 1);
    f.dirty = true;
}

// ---- SOCKS -------------------------------------------------------------------------

PortForwarder::SocksStep PortForwarder::parseSocks(const QByteArray& in, bool greeted) {
    SocksStep step;
    if (in.isEmpty())
        return step;
    const auto byte = [&](int i) { return int(uchar(in.at(i))); };
    const int version = byte(0);
    step.version = version;
    if (version == 4) {
        // VN CD DSTPORT(2) DSTIP(4) USERID NUL [HOST NUL] (4a: DSTIP 0.0.0.x, x != 0)
        if (in.size() < 9)
            return step;
        if (byte(1) != 1) {
            step.kind = SocksStep::Kind::Invalid;
            step.reply = socksReply(4, false);
            return step;
        }
        const int userEnd = in.indexOf('\0', 8);
        if (userEnd < 0)
            return step;
        step.port = (byte(2) << 8) | byte(3);
        const bool named = byte(4) == 0 && byte(5) == 0 && byte(6) == 0 && byte(7) != 0;
        if (named) {
            const int hostEnd = in.indexOf('\0', userEnd + 1);
            if (hostEnd < 0)
                return step;
            step.host = in.mid(userEnd + 1, hostEnd - userEnd - 1);
            step.consumed = hostEnd + 1;
        } else {
            step.host = QByteArray::number(byte(4)) + '.' + QByteArray::number(byte(5)) + '.' +
                        QByteArray::number(byte(6)) + '.' + QByteArray::number(byte(7));
            step.consumed = userEnd + 1;
        }
        step.kind = step.host.isEmpty() ? SocksStep::Kind::Invalid : SocksStep::Kind::Connect;
        if (step.kind == SocksStep::Kind::Invalid)
            step.reply = socksReply(4, false);
        return step;
    }
    if (version != 5) {
        step.kind = SocksStep::Kind::Invalid;
        return step;
    }
    if (!greeted) {
        // VER NMETHODS METHODS...; only "no authentication" (0) is offered.
        if (in.size() < 2 || in.size() < 2 + byte(1))
            return step;
        const QByteArray methods = in.mid(2, byte(1));
        step.consumed = 2 + byte(1);
        if (!methods.contains('\0')) {
            step.kind = SocksStep::Kind::Invalid;
            step.reply = QByteArray("\x05\xff", 2);
            return step;
        }
        step.kind = SocksStep::Kind::Greeting;
        step.reply = QByteArray("\x05\x00", 2);
        return step;
    }
    // VER CMD RSV ATYP DST.ADDR DST.PORT
    if (in.size() < 5)
        return step;
    const auto refuse = [&](char code) {
        step.kind = SocksStep::Kind::Invalid;
        step.reply = QByteArray("\x05", 1) + code + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
        return step;
    };
    const int type = byte(3);
    int addressEnd = 0;
    if (type == 1)
        addressEnd = 4 + 4;
    else if (type == 3)
        addressEnd = 5 + byte(4);
    else if (type == 4)
        addressEnd = 4 + 16;
    else
        return refuse('\x08'); // address type not supported
    if (in.size() < addressEnd + 2)
        return step;
    if (byte(1) != 1)
        return refuse('\x07'); // only CONNECT
    if (type == 1) {
        step.host = QByteArray::number(byte(4)) + '.' + QByteArray::number(byte(5)) + '.' +
                    QByteArray::number(byte(6)) + '.' + QByteArray::number(byte(7));
    } else if (type == 3) {
        step.host = in.mid(5, byte(4));
        if (step.host.isEmpty() || step.host.contains('\0'))
            return refuse('\x01');
    } else {
        QByteArray text;
        for (int i = 0; i < 16; i += 2) {
            if (i)
                text += ':';
            text += QByteArray::number((byte(4 + i) << 8) | byte(5 + i), 16);
        }
        step.host = text;
    }
    step.port = (byte(addressEnd) << 8) | byte(addressEnd + 1);
    step.consumed = addressEnd + 2;
    step.kind = SocksStep::Kind::Connect;
    return step;
}

QByteArray PortForwarder::socksReply(int version, bool ok) {
    if (version == 4)
        return QByteArray("\x00", 1) + (ok ? '\x5a' : '\x5b') + QByteArray(6, '\0');
    return QByteArray("\x05", 1) + (ok ? '\x00' : '\x05') + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

} // namespace velmor::detail
