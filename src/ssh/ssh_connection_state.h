#pragma once
// What the files of SshConnection share, and nothing outside them sees: the libssh
// objects one connection holds (its session, event, channel, relays, jump hosts and
// keys), how a step of an attempt fails (Failure, whose text picks the user's message;
// Aborted when close() ended the attempt), and the wait bound every part keeps to
// while jump hosts relay. Private to the SSH layer.
//
// SshConnection is one class over four files, one part of the connection each:
//   ssh_connection.cpp          its life: commands from other threads, run(), establish()
//                               and release(), the waits, shutdown()
//   ssh_connection_route.cpp    reaching the target: TCP, then each jump host, its
//                               direct-tcpip channel and relay, and the relay thread
//   ssh_connection_sign_in.cpp  one SSH session: options, key exchange, host-key check
//                               (also after a rekey) and authentication
//   ssh_connection_shell.cpp    the shell: its channel and pty, the output window and
//                               catch-up, keep-alives, port forwards, agent channels
// The threads are those of ssh_connection.h: the worker runs every step; the relay
// thread alone runs the route's relayLoop() between establish() and release().

#include "ssh/net_socket.h"
#include "ssh/port_forwarder.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_private_key.h"

#include <QString>
#include <chrono>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <memory>
#include <vector>

namespace velmor::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace connection {

// The attempt was ended by close(); not a failure of the connection.
struct Aborted {};

// A failure whose text reaches the user (through the session's mapping).
struct Failure {
    ConnectFailure report;
};

[[noreturn]] inline void fail(const QString& text) {
    throw Failure{{text, {}, {}, {}}};
}

// `text` holds kHostMark where the host goes.
[[noreturn]] inline void failFor(const QString& text, const QString& host) {
    throw Failure{{text, host, {}, {}}};
}

inline QString systemError(int code) {
    return QString::fromStdString(net::errorText(code));
}

// Longest wait while jump hosts relay: a hop's channel can hold bytes that no socket
// announces any more (libssh took them in during another call), and under Wine a wait
// was seen to miss the relay's own socket pair. A bounded wait pumps the hops again.
constexpr int kHopRecheckMs = 50;

} // namespace connection

struct SshConnection::Libssh {
    ssh_session session = nullptr;
    // Polls the session's socket (with the read/write interest libssh keeps) and the
    // wake-up pipe. Every wait goes through it, so output that libssh has queued is
    // always written while waiting.
    ssh_event event = nullptr;
    bool sessionInEvent = false;
    ssh_channel channel = nullptr;
    std::vector<sshkey::UniqueSshKey> keys;
    sshkey::UniqueSshKey hostKey;
    // Counts the packets libssh takes in, whichever call does it (see shellLoop).
    ssh_counter_struct received{};
    // The port forwards, while the shell runs.
    std::unique_ptr<PortForwarder> forwarder;
    // The jump hosts passed through, in order: each one's session, and the relay
    // between the channel it opened to the next hop and that hop's end of a socket
    // pair (the next session's socket).
    struct Hop {
        ssh_session session = nullptr;
        bool inEvent = false;
        std::unique_ptr<PortForwarder> relay;
    };
    std::vector<Hop> hops;
    // Agent forwarding: the callback that takes the server's agent channels, and the
    // relay between each of them and a connection to the local agent.
    ssh_callbacks_struct callbacks{};
    std::unique_ptr<PortForwarder> agentRelay;
};

} // namespace velmor::detail
