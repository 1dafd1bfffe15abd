#pragma once
// The port forwards of one SSH connection, driven on that connection's worker thread
// (see SshConnection). Not part of the public interface of the layer.
//
// Local and dynamic forwards listen here; each accepted connection gets its own
// "direct-tcpip" channel (a dynamic forward first reads the client's SOCKS 5 or 4/4a
// request to learn the target). Remote forwards ask the server to listen and take
// each "forwarded-tcpip" channel it opens to a new connection made here.
//
// Everything is non-blocking and waits in the connection's one ssh_event: listeners
// and connections are added to it with exactly the interest they have, so the wait
// never spins. Flow control, per connection and per direction: at most kLinkBuffer
// bytes are held. A socket is not read while its bytes cannot go into the channel
// (the SSH window is closed, or libssh still has output queued), and a channel is not
// read while the socket has not taken what came before, so libssh does not widen the
// window and the server stops sending. A slow side therefore holds the other back
// instead of making anyone buffer without bound.
//
// Failures of a forward (a busy port, a refusal by the server) are reported as its
// state and never end the connection.

#include "ssh/net_socket.h"
#include "ssh/ssh_session.h"

#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>
#include <vector>

namespace velmor::detail {

class PortForwarder {
public:
    using Report = std::function<void(int index, const SshForwardStatus& status)>;
    // Opens a connection here for a remote forward's target; kInvalidSocket with
    // `error` set when it cannot.
    using ConnectHere = std::function<socket_t(const QString& host, int port, int& error)>;

    // Bytes held per connection and direction.
    static constexpr int kLinkBuffer = 256 * 1024;

    PortForwarder(ssh_session session, ssh_event event, QList<SshForward> forwards, ConnectHere connectHere,
                  Report report);
    ~PortForwarder(); // closes every listener, connection and channel
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;

    // Opens the listeners and sends the first request to the server; held forwards
    // (SshForward::held) wait, unreported, for startHeld().
    void start();
    // Starts a forward that start() held back; nothing for any other index.
    void startHeld(int index);
    // Carries bytes between `fd` and the open `channel` of this session, both owned
    // from now on, with the same flow control as a forward's connection (used to chain
    // a jump host's channel to the next session's socket).
    void adopt(socket_t fd, ssh_channel channel);
    // One round of work without blocking; true when anything moved or changed, so the
    // caller goes round again before waiting.
    bool pump();
    // A global request of ours is waiting for the server's answer; the caller sends no
    // other global request (a keep-alive) meanwhile.
    bool requestPending() const;

    // SOCKS requests (exposed for tests). Parses the front of `in`: NeedMore, a
    // version-5 greeting (answered with `reply`), a CONNECT to host:port (version 4,
    // 4a or 5), or Invalid (answered with `reply` when the version is known, then closed).
    struct SocksStep {
        enum class Kind { NeedMore, Greeting, Connect, Invalid } kind = Kind::NeedMore;
        int consumed = 0;
        int version = 0;
        QByteArray reply;
        QByteArray host;
        int port = 0;
    };
    static SocksStep parseSocks(const QByteArray& in, bool greeted);
    // The reply to a CONNECT of the given version once the channel opened (or not).
    static QByteArray socksReply(int version, bool ok);

private:
    struct Forward;
    struct Link;

    void report(int index);
    void listenLocal(int index);
    void acceptLocal(int index);
    void acceptRemote();
    bool stepRemoteListen();
    bool pumpLink(Link& link);
    bool pumpSocks(Link& link);
    bool pumpOpening(Link& link);
    bool pumpOpen(Link& link);
    void closeLink(Link& link);
    void noteHeld(const Link& link);
    void watch(socket_t fd, short& registered, short wanted);
    static int onSocket(socket_t fd, int revents, void* self);

    ssh_session _session;
    ssh_event _event;
    std::vector<Forward> _forwards;
    std::vector<std::unique_ptr<Link>> _links;
    std::vector<std::unique_ptr<Link>> _adopted;
    ConnectHere _connectHere;
    Report _report;
    int _listening = -1; // the remote forward whose listen request is out
};

} // namespace velmor::detail
