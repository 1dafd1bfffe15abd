#pragma once
// The few socket calls the SSH worker makes itself, the same on POSIX and Winsock.
// Error codes are errno values everywhere (Winsock's own codes are translated), so the
// texts built from them, which later steps match on, do not depend on the platform.
//
// Threads: every function may be called from any thread; ring() is the only one meant
// to be called from another thread than the socket's user.

#include <libssh/libssh.h> // socket_t, and the platform's socket headers

#ifndef _WIN32
#include <netdb.h>
#include <poll.h> // POLLIN for ssh_event_add_fd
#include <sys/socket.h>
#else
#include <ws2tcpip.h>
#endif

#include <functional>
#include <string>

namespace velmor::detail::net {

constexpr socket_t kInvalidSocket = SSH_INVALID_SOCKET;

// A non-blocking pair for waking a thread that waits in poll(): bytes written to
// `writeEnd` make `readEnd` readable. False when the system refuses.
bool openWakePair(socket_t& readEnd, socket_t& writeEnd);
// Makes the read end readable (a full pair already is).
void ring(socket_t writeEnd);
// Reads every pending wake-up byte.
void drain(socket_t readEnd);

void closeSocket(socket_t s);
// Shuts both directions of a connected socket down without closing it.
void shutdownBoth(socket_t s);

// Connects a new non-blocking TCP socket to `address`, waiting as long as the system's
// own connect takes. Each ring of `wake` meanwhile is drained and `cancelled` asked;
// when it holds, the attempt ends. Returns the connected socket, or kInvalidSocket
// with `error` set (0 when cancelled).
socket_t connectStream(const addrinfo& address, socket_t wake, const std::function<bool()>& cancelled,
                       int& error);

// The text of a getaddrinfo() failure.
const char* resolveErrorText(int code);

// The text of an errno value; the common connection failures read the same everywhere.
std::string errorText(int code);

// ---- port forwarding ---------------------------------------------------------------

// A non-blocking TCP listener on `address` (numeric, or a name resolved here) and
// `port` (0: the system picks). Returns kInvalidSocket with `error` set (an errno
// value, EADDRINUSE for a busy port) or, on success, the port actually bound.
socket_t listenStream(const std::string& address, int port, int& error, int& boundPort);
// The next waiting connection of a listener, non-blocking; kInvalidSocket when none.
socket_t acceptStream(socket_t listener);
// Moves bytes without blocking: the count, 0 at the peer's end of stream (recv only),
// kWouldBlock when nothing can move now, kFailed when the connection broke.
constexpr long kWouldBlock = -1;
constexpr long kFailed = -2;
long receiveSome(socket_t s, char* buffer, size_t size);
long sendSome(socket_t s, const char* bytes, size_t size);
// Ends our sending direction; the peer reads end of stream after what was sent.
void shutdownSending(socket_t s);
// A connected, non-blocking pair of stream sockets (a loopback TCP pair on Windows).
bool openStreamPair(socket_t& a, socket_t& b);
// A connected, non-blocking pair of loopback TCP sockets: `connected` made the
// connection, `accepted` took it (Windows has neither pipes nor socket pairs to poll;
// its wake-up and stream pairs are these). Every local process can reach the temporary
// listener while it is open, so a connection is kept only when its peer is `connected`
// (the accepted peer's address and port against that socket's own name); any other is
// closed and the next one accepted. `listening`, when set, is called with the
// listener's port before this side connects. False when the system refuses.
bool openLoopbackPair(socket_t& connected, socket_t& accepted, const std::function<void(int port)>& listening = {});
// A non-blocking connection to the local stream socket at `path` (the SSH agent's);
// kInvalidSocket when there is none, and always on Windows (see local_agent.h).
socket_t connectLocalStream(const std::string& path);
// Switches a socket between blocking and non-blocking calls; false when the system
// refuses.
bool setBlocking(socket_t s, bool blocking);

} // namespace velmor::detail::net
