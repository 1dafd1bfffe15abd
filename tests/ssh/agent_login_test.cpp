// Signing in with the keys of a running ssh-agent that the test starts and fills with
// ssh-add, against a real sshd: a key the server knows, only keys it does not know,
// and no agent at all; and the agent forwarded to the server, only when asked. On
// Windows the same agent sits behind a named pipe, and behind a window answering as
// Pageant does.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "support/agent_fixture.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Sets SSH_AUTH_SOCK for the test's length (the session reads it when signing in).
class AgentVariable {
public:
    explicit AgentVariable(const std::optional<QString>& value)
        : _had(qEnvironmentVariableIsSet("SSH_AUTH_SOCK")), _old(qgetenv("SSH_AUTH_SOCK")) {
        if (value)
            qputenv("SSH_AUTH_SOCK", value->toLocal8Bit());
        else
            qunsetenv("SSH_AUTH_SOCK");
    }
    ~AgentVariable() {
        if (_had)
            qputenv("SSH_AUTH_SOCK", _old);
        else
            qunsetenv("SSH_AUTH_SOCK");
    }

private:
    bool _had;
    QByteArray _old;
};

QStringList attempt(SshdFixture& sshd, QTemporaryDir& dir) {
    NativeSshSession::Options options;
    options.knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    NativeSshSession session(options);
    SessionRecorder recorder;
    recorder.attach(&session);
    SshBackendConfig c;
    c.target = {sshd.host(), sshd.port(), sshd.user()};
    c.credentials.useAgent = true;
    QCoro::waitFor(session.connect(c));
    QCoro::waitFor(session.close());
    spinFor(20);
    return recorder.events;
}

} // namespace

TEST(SshAgentLogin, AgentKeysSignInAndEachFailureSaysWhy) {
    SshdFixture sshd;
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    AgentFixture agent;
    VELMOR_REQUIRE_PEER(agent.start(), agent.unavailableReason());
    QTemporaryDir dir;

    // Only a key the server does not know.
    ASSERT_FALSE(agent.addNewKey(QStringLiteral("stranger")).isEmpty());
    {
        AgentVariable variable(agent.address());
        EXPECT_EQ(attempt(sshd, dir),
                  QStringList{QStringLiteral("error:The SSH agent holds no key that this server accepts.")});
    }
    // A second key that it knows: the agent offers both, the known one signs in.
    const QString known = agent.addNewKey(QStringLiteral("known"));
    ASSERT_FALSE(known.isEmpty());
    sshd.addAuthorizedKey(known);
    {
        AgentVariable variable(agent.address());
        EXPECT_EQ(attempt(sshd, dir), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    }
    // No agent: nothing set, or one that is gone.
#ifdef Q_OS_WIN
    const QString gone = QStringLiteral("\\\\.\\pipe\\velmor-test-agent-gone");
    const QString none = QStringLiteral("error:No SSH agent is running (neither the OpenSSH agent nor Pageant).");
#else
    const QString gone = dir.filePath(QStringLiteral("gone.sock"));
    const QString none = QStringLiteral("error:No SSH agent is running (SSH_AUTH_SOCK names none).");
#endif
    for (const std::optional<QString>& value : {std::optional<QString>(), std::optional<QString>(gone)}) {
        AgentVariable variable(value);
        EXPECT_EQ(attempt(sshd, dir), QStringList{none});
    }
}

// With forwarding on, `ssh-add -l` in the remote shell lists the local agent's key;
// without it, the shell has no agent.
TEST(SshAgentLogin, ForwardingLetsTheServerUseTheAgentOnlyWhenOn) {
    SshdFixture sshd;
    sshd.setExtraConfig({QStringLiteral("AllowAgentForwarding yes")});
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    AgentFixture agent;
    VELMOR_REQUIRE_PEER(agent.start(), agent.unavailableReason());
    const QString key = agent.addNewKey(QStringLiteral("forwarded"));
    ASSERT_FALSE(key.isEmpty());
    sshd.addAuthorizedKey(key);
    AgentVariable variable(agent.address());
    QTemporaryDir dir;
    for (const bool forwarding : {true, false}) {
        SCOPED_TRACE(forwarding);
        NativeSshSession::Options options;
        options.knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        NativeSshSession session(options);
        SessionRecorder recorder;
        recorder.attach(&session);
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.useAgent = true;
        c.agentForwarding = forwarding;
        QCoro::waitFor(session.connect(c));
        ASSERT_TRUE(recorder.events.contains(QStringLiteral("connected"))) << recorder.events.join(", ");
        session.write("ssh-add -l; echo agent-$((40+2))\n");
        ASSERT_TRUE(recorder.waitForOutput("agent-42", 60000));
        const bool listed = recorder.output.contains("(ED25519)");
        EXPECT_EQ(listed, forwarding) << recorder.output.toStdString();
        QCoro::waitFor(session.close());
    }
}

#ifdef Q_OS_WIN
// With no pipe named and none at the OpenSSH agent's place, Pageant's window is asked.
TEST(SshAgentLogin, PageantSignsInWhenNoAgentPipeIsThere) {
    SshdFixture sshd;
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    AgentFixture agent;
    VELMOR_REQUIRE_PEER(agent.start(), agent.unavailableReason());
    ASSERT_TRUE(agent.startPageant());
    const QString key = agent.addNewKey(QStringLiteral("pageant"));
    ASSERT_FALSE(key.isEmpty());
    QTemporaryDir dir;
    AgentVariable variable(std::nullopt);
    EXPECT_EQ(attempt(sshd, dir),
              QStringList{QStringLiteral("error:The SSH agent holds no key that this server accepts.")});
    sshd.addAuthorizedKey(key);
    EXPECT_EQ(attempt(sshd, dir), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
}
#endif
