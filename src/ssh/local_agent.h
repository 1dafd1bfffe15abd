#pragma once
// The user's running SSH agent, reached as a stream socket: libssh signs in through
// it (ssh_set_agent_socket), and a forwarded agent channel is joined to one.
//
// POSIX: a connection to the socket SSH_AUTH_SOCK names.
// Windows: the agent is not a socket. It is the named pipe SSH_AUTH_SOCK names (when
// it names one, \\.\pipe\...), else the OpenSSH agent's \\.\pipe\openssh-ssh-agent,
// else Pageant's window. The caller gets one end of a loopback socket pair, and a
// thread of its own relays each request on the other end to the agent and its answer
// back. It ends when the caller closes its end (libssh does so when its session is
// freed) or the agent goes away.
//
// Every message is one agent protocol frame (a 32-bit length and that many bytes);
// frames over kMaxFrame are refused on both sides, so neither end can make the relay
// hold without bound.

#include "ssh/net_socket.h"

#include <QString>

namespace velmor::detail::agent {

constexpr quint32 kMaxFrame = 256 * 1024;

// A new connection to the agent, blocking or not as asked. kInvalidSocket when no
// agent can be reached; `unavailable` then says so in a sentence for the user.
socket_t connect(bool nonBlocking, QString& unavailable);

#ifdef _WIN32
// What connect() finds, in order: the pipe SSH_AUTH_SOCK names, the OpenSSH agent's
// pipe, Pageant. Empty when none is there.
enum class Kind { None, Pipe, Pageant };
Kind find(QString& pipeName);
#endif

} // namespace velmor::detail::agent
