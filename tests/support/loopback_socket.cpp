/*
 * Owns one native TCP socket in a move-only object, with the platform differences confined to a
 * few small helpers. A validity flag, not the handle's value, says whether there is something to
 * close. listen and connectTo make a socket and accept makes further ones from a listener; a
 * failure to make one comes back as an invalid object.
 */
#include "support/loopback_socket.h"

#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmor::test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNone = INVALID_SOCKET;
int closeNative(Native s) { return ::closesocket(s); }
int pollNative(pollfd* p, int timeoutMs) { return ::WSAPoll(p, 1, timeoutMs); }
constexpr int kShutBoth = SD_BOTH;

// Winsock wants a start before the first call; the count is never given back, as the
// process ends with the tests.
bool startSockets() {
    // A local static runs its initialiser once, even with several threads arriving together, and a
    // failed start is remembered too.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Native = int;
constexpr Native kNone = -1;
int closeNative(Native s) { return ::close(s); }
int pollNative(pollfd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
constexpr int kShutBoth = SHUT_RDWR;
bool startSockets() { return true; }
#endif

Native native(LoopbackSocket::Handle h) { return static_cast<Native>(h); }

sockaddr_in loopback(quint16 port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

} // namespace

LoopbackSocket::~LoopbackSocket() { close(); }

// Clearing the source's flag leaves exactly one owner, so the handle is not closed twice.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : _handle(other._handle), _valid(std::exchange(other._valid, false)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    // Without this check a self-move would close the very socket it is meant to keep.
    if (this != &other) {
        close();
        _handle = other._handle;
        _valid = std::exchange(other._valid, false);
    }
    return *this;
}

void LoopbackSocket::close() {
    // The flag has to decide here, because the default handle 0 is a real descriptor on POSIX.
    if (_valid)
        closeNative(native(_handle));
    _valid = false;
}

LoopbackSocket LoopbackSocket::listen(int backlog) {
    if (!startSockets())
        return {};
    const Native s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNone)
        return {};
    // Owned from here on, so the early return below closes the socket when bind or listen fails.
    LoopbackSocket result(static_cast<Handle>(s));
    // Port 0 lets the system pick a free port; port() reads the choice back.
    const sockaddr_in addr = loopback(0);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0)
        return {};
    return result;
}

LoopbackSocket LoopbackSocket::connectTo(quint16 port) {
    if (!startSockets())
        return {};
    const Native s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNone)
        return {};
    LoopbackSocket result(static_cast<Handle>(s));
    const sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    return result;
}

quint16 LoopbackSocket::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!_valid || ::getsockname(native(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool LoopbackSocket::waitReadable(int timeoutMs) const {
    pollfd p{};
    p.fd = native(_handle);
    p.events = POLLIN;
    // Errors and hang-ups also make poll return a positive count, so true can mean that the next
    // receive reports the end. A timeout (0) and a failed poll (-1) both give false.
    return _valid && pollNative(&p, timeoutMs) > 0;
}

LoopbackSocket LoopbackSocket::accept() const {
    if (!_valid)
        return {};
    const Native s = ::accept(native(_handle), nullptr, nullptr);
    return s == kNone ? LoopbackSocket() : LoopbackSocket(static_cast<Handle>(s));
}

qint64 LoopbackSocket::send(const char* data, qint64 size) const {
    // One call may take fewer than size bytes; the result says how many. The size passes through
    // an int and must fit in one.
    return _valid ? ::send(native(_handle), data, int(size), 0) : -1;
}

qint64 LoopbackSocket::receive(char* data, qint64 size) const {
    // A result of 0 for a non-zero size means that the other side has finished sending.
    return _valid ? ::recv(native(_handle), data, int(size), 0) : -1;
}

void LoopbackSocket::shutdown() const {
    // The descriptor stays open and owned, so its number cannot be reused while another thread
    // still blocks on it.
    if (_valid)
        ::shutdown(native(_handle), kShutBoth);
}

LoopbackSocket::Handle LoopbackSocket::release() {
    _valid = false;
    return _handle;
}

} // namespace velmor::test
