// NativeSshSession against servers that misbehave in ways a real sshd will not.
#include "scripted_ssh_server.h"
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

QStringList attempt(ScriptedSshServer::Mode mode) {
    ScriptedSshServer server(mode);
    if (!server.start())
        return {QStringLiteral("server did not start")};
    QTemporaryDir dir;
    NativeSshSession::Options options;
    options.knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    NativeSshSession session(options);
    SessionRecorder recorder;
    recorder.attach(&session);
    SshBackendConfig config;
    config.target = {QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("tester")};
    config.credentials.password = ScriptedSshServer::password();
    QCoro::waitFor(session.connect(config));
    QCoro::waitFor(session.close());
    spinFor(50);
    return recorder.events;
}

TEST(SshMisbehavingServer, EachFailureIsOneErrorEvent) {
    using Mode = ScriptedSshServer::Mode;
    const QString auth = QStringLiteral("error:Authentication failed. Check your username, password or key.");
    EXPECT_EQ(attempt(Mode::RefusePty), QStringList{QStringLiteral("error:Failed to start pty")});
    EXPECT_EQ(attempt(Mode::RefuseShell), QStringList{QStringLiteral("error:Failed to start shell")});
    // Closed while signing in: counted as an authentication failure, as the server
    // had the credentials in hand.
    EXPECT_EQ(attempt(Mode::DropDuringAuthentication), QStringList{auth});

    // Dropped during the key exchange: a connection failure, not an authentication
    // one, so that automatic reconnection keeps trying.
    const QStringList kex = attempt(Mode::DropDuringKeyExchange);
    ASSERT_EQ(kex.size(), 1) << kex.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(kex[0].startsWith(QLatin1String("error:"))) << kex[0].toStdString();
    EXPECT_FALSE(kex[0].contains(QLatin1String("uthentication"))) << kex[0].toStdString();
}

} // namespace
