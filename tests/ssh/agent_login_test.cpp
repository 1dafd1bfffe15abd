// Signing in with the keys of a running ssh-agent that the test starts and fills with
// ssh-add, against a real sshd: a key the server knows, only keys it does not know,
// and no agent at all; and the agent forwarded to the server, only when asked.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// ssh-agent in the foreground on a socket of its own, stopped with the object.
class TestAgent {
public:
    bool start() {
        const QString agent = QStandardPaths::findExecutable(QStringLiteral("ssh-agent"));
        if (agent.isEmpty())
            return false;
        socket = dir.filePath(QStringLiteral("agent.sock"));
        process.setProgram(agent);
        process.setArguments({QStringLiteral("-D"), QStringLiteral("-a"), socket});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        return spinUntil([&] { return QFileInfo::exists(socket); }, 20000);
    }
    ~TestAgent() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(5000);
        }
    }
    // A new ed25519 key, added to the agent; its public line.
    QString addNewKey(const QString& name) {
        const QString path = dir.filePath(name);
        QProcess keygen;
        keygen.start(QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")),
                     {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                      QString(), QStringLiteral("-f"), path});
        keygen.waitForFinished(60000);
        QProcess add;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
        add.setProcessEnvironment(env);
        add.start(QStandardPaths::findExecutable(QStringLiteral("ssh-add")), {path});
        add.waitForFinished(60000);
        if (add.exitCode() != 0)
            return {};
        QFile pub(path + QStringLiteral(".pub"));
        return pub.open(QIODevice::ReadOnly) ? QString::fromUtf8(pub.readAll()).trimmed() : QString();
    }

    QTemporaryDir dir;
    QString socket;
    QProcess process;
};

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
    TestAgent agent;
    VELMOR_REQUIRE_PEER(agent.start(), "ssh-agent");
    QTemporaryDir dir;

    // Only a key the server does not know.
    ASSERT_FALSE(agent.addNewKey(QStringLiteral("stranger")).isEmpty());
    {
        AgentVariable variable(agent.socket);
        EXPECT_EQ(attempt(sshd, dir),
                  QStringList{QStringLiteral("error:The SSH agent holds no key that this server accepts.")});
    }
    // A second key that it knows: the agent offers both, the known one signs in.
    const QString known = agent.addNewKey(QStringLiteral("known"));
    ASSERT_FALSE(known.isEmpty());
    sshd.addAuthorizedKey(known);
    {
        AgentVariable variable(agent.socket);
        EXPECT_EQ(attempt(sshd, dir), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    }
    // No agent: nothing set, or a socket that is gone.
    for (const std::optional<QString>& value :
         {std::optional<QString>(), std::optional<QString>(dir.filePath(QStringLiteral("gone.sock")))}) {
        AgentVariable variable(value);
        EXPECT_EQ(attempt(sshd, dir),
                  QStringList{QStringLiteral("error:No SSH agent is running (SSH_AUTH_SOCK names none).")});
    }
}

// With forwarding on, `ssh-add -l` in the remote shell lists the local agent's key;
// without it, the shell has no agent.
TEST(SshAgentLogin, ForwardingLetsTheServerUseTheAgentOnlyWhenOn) {
    SshdFixture sshd;
    sshd.setExtraConfig({QStringLiteral("AllowAgentForwarding yes")});
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    TestAgent agent;
    VELMOR_REQUIRE_PEER(agent.start(), "ssh-agent");
    const QString key = agent.addNewKey(QStringLiteral("forwarded"));
    ASSERT_FALSE(key.isEmpty());
    sshd.addAuthorizedKey(key);
    AgentVariable variable(agent.socket);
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
