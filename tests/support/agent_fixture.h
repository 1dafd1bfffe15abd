#pragma once
// A real ssh-agent for tests that sign in with one, filled with new keys by ssh-add.
//
// Locally it runs `ssh-agent -D` on a socket of its own, which address() names. When
// VELMOR_PEER_BROKER is set (a Windows test under Wine) the broker runs the agent and
// relays loopback TCP connections to its socket; on Windows the fixture then serves a
// named pipe of its own that passes each request to that relay, as the OpenSSH agent's
// pipe would, and address() names the pipe. Windows tests can also start a window that
// answers as Pageant does, with the same agent behind it.

#include <QString>
#include <memory>

namespace velmor::test {

class PeerBrokerLink;

class AgentFixture {
public:
    AgentFixture();
    ~AgentFixture();
    AgentFixture(const AgentFixture&) = delete;
    AgentFixture& operator=(const AgentFixture&) = delete;

    // False when ssh-agent is missing or does not come up (see unavailableReason()).
    bool start();
    QString unavailableReason() const { return _reason; }

    // A new Ed25519 key, added to the agent; its public line (empty on failure).
    QString addNewKey(const QString& name);

    // What SSH_AUTH_SOCK names for this agent: its socket, or on Windows its pipe.
    QString address() const { return _address; }

#ifdef _WIN32
    // Opens a hidden window that answers Pageant's messages with this agent's answers,
    // until the fixture ends. False when it could not be made.
    bool startPageant();
#else
    // Relays each loopback TCP connection to the agent's socket (for the broker); the
    // port, or 0 when it could not listen.
    quint16 serveTcp();
#endif

private:
    struct Local;
    struct Remote;
    std::unique_ptr<Local> _local;
    std::unique_ptr<Remote> _remote;
    QString _address;
    QString _reason;
};

} // namespace velmor::test
