// velmor-peer-broker driven through the fixtures, as a Windows test process drives it:
// every fixture operation works through it, and whatever it started is gone once the
// fixtures' connections close or the broker itself is stopped.
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/sshd_fixture.h"
#include "support/wait.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>

using namespace velmor::test;

namespace {

// Answers the server's health check; false when it does not answer 200.
bool healthy(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // The request is HTTP/1.0 without keep-alive, so a server normally closes after answering and
    // that ends the loop; otherwise five seconds of silence do.
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer.startsWith("HTTP/1.1 200") || answer.startsWith("HTTP/1.0 200");
}

// Tells only whether something listens on the port; nothing is sent, and the connection closes on
// return.
bool acceptsConnections(quint16 port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

// The broker as a child process, and VELMOR_PEER_BROKER pointing at it for fixtures
// made while this lives.
class RunningBroker {
public:
    // The broker picks a free port itself, so its first output line is the only source of the
    // address. If the start fails, address stays empty and the environment is untouched, which the
    // test checks first.
    RunningBroker() : _previous(qgetenv("VELMOR_PEER_BROKER")) {
        process.start(binaryDir() + QStringLiteral("/tests/support/velmor-peer-broker"), {});
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return;
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        const QString prefix = QStringLiteral("velmor-peer-broker listening on ");
        if (line.startsWith(prefix)) {
            address = line.mid(prefix.size());
            qputenv("VELMOR_PEER_BROKER", address.toUtf8());
        }
    }
    ~RunningBroker() {
        // qgetenv gives an empty array for an unset variable as well as for an empty one, so both
        // are restored as unset.
        if (_previous.isEmpty())
            qunsetenv("VELMOR_PEER_BROKER");
        else
            qputenv("VELMOR_PEER_BROKER", _previous);
        // Already finished when the test stopped the broker itself. Otherwise SIGTERM makes it
        // leave its event loop and stop its peers, which is why the wait is long.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(30000);
        }
    }

    QProcess process;
    QString address;

private:
    QByteArray _previous;
};

// The two ways a peer's life must end: its fixture's connection closes, or the broker goes first.
enum class Ending { FixturesGone, BrokerStopped };

} // namespace

TEST(PeerBroker, RunsBothFixturesAndStopsWhatItStarted) {
    for (const Ending ending : {Ending::FixturesGone, Ending::BrokerStopped}) {
        SCOPED_TRACE(ending == Ending::FixturesGone ? "fixtures destroyed" : "broker stopped");
        // Made before the fixtures, so that they find its address in the environment, and
        // destroyed after them, so that their connections close while it still runs.
        RunningBroker broker;
        ASSERT_FALSE(broker.address.isEmpty()) << broker.process.readAllStandardError().toStdString();

        auto sshd = std::make_unique<SshdFixture>();
        auto server = std::make_unique<ServerFixture>();
        // Both settings leave traces checked further down: debug1 lines in the sshd log, and the
        // health check's path in the server log.
        sshd->setExtraConfig({QStringLiteral("LogLevel DEBUG1")});
        server->setExtraArgs({QStringLiteral("--access-log")});
        // A missing sshd skips the test outside CI, while a server that does not start is a
        // failure everywhere.
        VELMOR_REQUIRE_PEER(sshd->start(), sshd->unavailableReason().toStdString());
        ASSERT_TRUE(server->start()) << server->unavailableReason().toStdString();
        ASSERT_TRUE(sshd->running());
        ASSERT_TRUE(server->running());
        // Kept in locals because the final check needs the ports after the fixtures are gone.
        const quint16 sshPort = sshd->port();
        const quint16 serverPort = server->port();
        EXPECT_TRUE(acceptsConnections(sshPort));
        EXPECT_TRUE(healthy(serverPort));

        // The broker's files are this machine's files.
        EXPECT_TRUE(QFileInfo::exists(server->databasePath())) << server->databasePath().toStdString();
        EXPECT_TRUE(QFileInfo::exists(sshd->directory() + QStringLiteral("/sshd_config")));
        EXPECT_TRUE(sshd->hostKeyFingerprint().startsWith(QStringLiteral("SHA256:")));

        const QString fingerprint = sshd->hostKeyFingerprint();
        // A new key must change the fingerprint, and the restart after it must bring sshd back on
        // the same port.
        ASSERT_TRUE(sshd->regenerateHostKey()) << sshd->unavailableReason().toStdString();
        EXPECT_NE(sshd->hostKeyFingerprint(), fingerprint);
        ASSERT_TRUE(sshd->restart()) << sshd->unavailableReason().toStdString();
        ASSERT_TRUE(server->restart()) << server->unavailableReason().toStdString();
        EXPECT_EQ(sshd->port(), sshPort);
        EXPECT_EQ(server->port(), serverPort);
        // Settings made before start travel with every (re)start.
        EXPECT_TRUE(waitUntil([&] { return server->log().contains(QStringLiteral("/healthz")); }))
            << server->log().toStdString();
        EXPECT_TRUE(sshd->log().contains(QStringLiteral("debug1:"))) << sshd->log().toStdString();

        // Covers start after an explicit stop, and leaves both peers running so that the ending
        // below has something to clean up.
        sshd->stop();
        server->stop();
        EXPECT_FALSE(sshd->running());
        EXPECT_FALSE(server->running());
        ASSERT_TRUE(sshd->start()) << sshd->unavailableReason().toStdString();
        ASSERT_TRUE(server->start()) << server->unavailableReason().toStdString();

        if (ending == Ending::FixturesGone) {
            sshd.reset();
            server.reset();
        } else {
            broker.process.terminate();
            ASSERT_TRUE(broker.process.waitForFinished(60000));
            // A normal exit with code 0 shows that the broker handled the signal and returned from
            // main, instead of being killed by it.
            EXPECT_EQ(broker.process.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(broker.process.exitCode(), 0);
            // With the connection closed, PeerBrokerLink::request answers with ok and running both
            // false.
            EXPECT_FALSE(sshd->running());
            EXPECT_FALSE(server->start()) << "a broker that is gone starts nothing";
        }
        // Polled because the broker's threads stop the peers on their own time: when only the
        // fixtures go, nothing tells this process that the clean-up is done.
        EXPECT_TRUE(waitUntil([&] { return !acceptsConnections(sshPort) && !acceptsConnections(serverPort); },
                              20000));
    }
}
