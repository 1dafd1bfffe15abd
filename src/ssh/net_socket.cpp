#include "ssh/net_socket.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>
#else
#include <mutex>
#endif

namespace velmor::detail::net {

namespace {

#ifdef _WIN32
// Winsock needs starting once per process; the count it keeps makes this harmless next
// to libssh's own start.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

int translate(int wsaError) {
    switch (wsaError) {
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEACCES:
        return EACCES;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return EINPROGRESS;
    default:
        return EIO;
    }
}

int lastError() {
    return translate(WSAGetLastError());
}

bool setNonBlocking(socket_t s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

int waitFor(WSAPOLLFD* fds, ULONG count) {
    return WSAPoll(fds, count, -1);
}
using PollFd = WSAPOLLFD;
#else
int lastError() {
    return errno;
}

int waitFor(pollfd* fds, nfds_t count) {
    int rc;
    while ((rc = ::poll(fds, count, -1)) < 0 && errno == EINTR) {
    }
    return rc;
}
using PollFd = pollfd;
#endif

} // namespace

socket_t connectLocalStream(const std::string& path) {
#ifndef _WIN32
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return kInvalidSocket;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const socket_t s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == kInvalidSocket)
        return kInvalidSocket;
    // A local socket connects at once; only then is it made non-blocking.
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(s);
        return kInvalidSocket;
    }
    return s;
#else
    (void)path;
    return kInvalidSocket;
#endif
}

bool openStreamPair(socket_t& a, socket_t& b) {
#ifndef _WIN32
    a = b = kInvalidSocket;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    a = fds[0];
    b = fds[1];
    return true;
#else
    // The wake-up pair is already a connected pair of non-blocking loopback sockets;
    // what a relay passes on small (a keystroke, an answer) goes at once.
    if (!openWakePair(a, b))
        return false;
    const int on = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
#endif
}

bool openWakePair(socket_t& readEnd, socket_t& writeEnd) {
    readEnd = writeEnd = kInvalidSocket;
#ifndef _WIN32
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
#else
    // No pipes to poll on Windows: a connected pair of loopback sockets instead.
    return openLoopbackPair(writeEnd, readEnd);
#endif
}

namespace {

// Whether two IPv4 socket names are the same address and port.
bool sameName(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Connections of others turned away before giving up: ours is queued behind at most a
// backlog's worth of them.
constexpr int kStrangersTurnedAway = 64;

} // namespace

bool openLoopbackPair(socket_t& connected, socket_t& accepted, const std::function<void(int port)>& listening) {
    connected = accepted = kInvalidSocket;
#ifdef _WIN32
    startWinsock();
    using Length = int;
    const int type = SOCK_STREAM;
#else
    using Length = socklen_t;
    const int type = SOCK_STREAM | SOCK_CLOEXEC;
#endif
    const socket_t listener = ::socket(AF_INET, type, IPPROTO_TCP);
    if (listener == kInvalidSocket)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length size = sizeof address;
    socket_t a = kInvalidSocket;
    socket_t b = kInvalidSocket;
    // A backlog with room for others' connections, so that ours is queued all the same.
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, SOMAXCONN) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
              (a = ::socket(AF_INET, type, IPPROTO_TCP)) != kInvalidSocket;
    if (ok && listening)
        listening(ntohs(address.sin_port));
    sockaddr_in ours{};
    Length oursSize = sizeof ours;
    ok = ok && ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::getsockname(a, reinterpret_cast<sockaddr*>(&ours), &oursSize) == 0;
    // Any local process may connect to the listener while it is open. The connection
    // kept is the one whose peer is the socket connected above; every other is closed.
    for (int turnedAway = 0; ok && b == kInvalidSocket;) {
        sockaddr_in peer{};
        Length peerSize = sizeof peer;
        const socket_t next = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (next == kInvalidSocket) {
            ok = false;
        } else if (peerSize == Length(sizeof peer) && sameName(peer, ours)) {
            b = next;
        } else {
            closeSocket(next);
            ok = ++turnedAway <= kStrangersTurnedAway;
        }
    }
    closeSocket(listener);
#ifndef _WIN32
    if (ok)
        ::fcntl(b, F_SETFD, FD_CLOEXEC);
#endif
    ok = ok && setBlocking(a, false) && setBlocking(b, false);
    if (!ok) {
        closeSocket(a);
        closeSocket(b);
        return false;
    }
    connected = a;
    accepted = b;
    return true;
}

void ring(socket_t writeEnd) {
    const char byte = 1;
#ifndef _WIN32
    [[maybe_unused]] const ssize_t n = ::write(writeEnd, &byte, 1);
#else
    ::send(writeEnd, &byte, 1, 0);
#endif
}

void drain(socket_t readEnd) {
    char buffer[64];
#ifndef _WIN32
    while (::read(readEnd, buffer, sizeof buffer) > 0) {
    }
#else
    while (::recv(readEnd, buffer, sizeof buffer, 0) > 0) {
    }
#endif
}

void closeSocket(socket_t s) {
    if (s == kInvalidSocket)
        return;
#ifndef _WIN32
    ::close(s);
#else
    ::closesocket(s);
#endif
}

void shutdownBoth(socket_t s) {
    if (s == kInvalidSocket)
        return;
#ifndef _WIN32
    ::shutdown(s, SHUT_RDWR);
#else
    ::shutdown(s, SD_BOTH);
#endif
}

socket_t connectStream(const addrinfo& address, socket_t wake, const std::function<bool()>& cancelled,
                       int& error) {
#ifndef _WIN32
    const socket_t s =
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (s == kInvalidSocket) {
        error = lastError();
        return kInvalidSocket;
    }
#else
    startWinsock();
    const socket_t s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == kInvalidSocket || !setNonBlocking(s)) {
        error = lastError();
        closeSocket(s);
        return kInvalidSocket;
    }
#endif
    error = 0;
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        error = lastError();
        while (error == EINPROGRESS) {
            PollFd fds[2] = {{s, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (waitFor(fds, 2) < 0) {
                error = lastError();
                break;
            }
            if (fds[1].revents & POLLIN) {
                // Commands queued meanwhile stay queued; only a close ends the wait.
                drain(wake);
                if (cancelled()) {
                    closeSocket(s);
                    error = 0;
                    return kInvalidSocket;
                }
            }
            if (fds[0].revents != 0) {
                int status = 0;
                socklen_t size = sizeof status;
                error = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &size) != 0
                            ? lastError()
#ifdef _WIN32
                            : (status ? translate(status) : 0);
#else
                            : status;
#endif
            }
        }
    }
    if (error != 0) {
        closeSocket(s);
        return kInvalidSocket;
    }
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return s;
}

const char* resolveErrorText(int code) {
#ifdef _WIN32
    return gai_strerrorA(code); // gai_strerror is the wide form in Unicode builds
#else
    return gai_strerror(code);
#endif
}

std::string errorText(int code) {
    switch (code) {
    case ECONNREFUSED:
        return "Connection refused";
    case ETIMEDOUT:
        return "Connection timed out";
    case EHOSTUNREACH:
        return "No route to host";
    case ENETUNREACH:
        return "Network is unreachable";
    case EADDRINUSE:
        return "Address already in use";
    default:
        return std::generic_category().message(code);
    }
}

socket_t listenStream(const std::string& address, int port, int& error, int& boundPort) {
#ifdef _WIN32
    startWinsock();
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        error = EADDRNOTAVAIL;
        return kInvalidSocket;
    }
    error = EADDRNOTAVAIL;
    socket_t result = kInvalidSocket;
    for (addrinfo* a = found; a && result == kInvalidSocket; a = a->ai_next) {
        const socket_t s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kInvalidSocket) {
            error = lastError();
            continue;
        }
        const int on = 1;
#ifdef _WIN32
        // Never share a port with another program's listener.
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        const bool nonBlocking = setNonBlocking(s);
#else
        // A port whose last connections linger in TIME_WAIT can be listened on again.
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
        const bool nonBlocking = ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
#endif
        if (!nonBlocking || ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 128) != 0) {
            error = lastError();
            closeSocket(s);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        boundPort = port;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
            boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        error = 0;
        result = s;
    }
    ::freeaddrinfo(found);
    return result;
}

socket_t acceptStream(socket_t listener) {
    const socket_t s = ::accept(listener, nullptr, nullptr);
    if (s == kInvalidSocket)
        return kInvalidSocket;
#ifdef _WIN32
    if (!setNonBlocking(s)) {
        closeSocket(s);
        return kInvalidSocket;
    }
#else
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    if (::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        closeSocket(s);
        return kInvalidSocket;
    }
#endif
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return s;
}

namespace {

long moved(long n) {
    if (n >= 0)
        return n;
    const int e = lastError();
#ifdef _WIN32
    return e == EINPROGRESS ? kWouldBlock : kFailed;
#else
    return (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) ? kWouldBlock : kFailed;
#endif
}

} // namespace

long receiveSome(socket_t s, char* buffer, size_t size) {
    return moved(static_cast<long>(::recv(s, buffer, static_cast<int>(size), 0)));
}

long sendSome(socket_t s, const char* bytes, size_t size) {
#ifdef MSG_NOSIGNAL
    const int flags = MSG_NOSIGNAL; // a closed peer is an error here, not a signal
#else
    const int flags = 0;
#endif
    return moved(static_cast<long>(::send(s, bytes, static_cast<int>(size), flags)));
}

void shutdownSending(socket_t s) {
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
}

bool setBlocking(socket_t s, bool blocking) {
#ifdef _WIN32
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
#else
    const int flags = ::fcntl(s, F_GETFL);
    return flags != -1 && ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
#endif
}

} // namespace velmor::detail::net
