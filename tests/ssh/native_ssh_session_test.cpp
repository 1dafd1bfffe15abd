// NativeSshSession against a real OpenSSH sshd on loopback.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/net_socket.h" // getaddrinfo on every platform
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_key_generator.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QTcpServer>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace velmor;
using namespace velmor::test;

namespace {

const QString kAuthFailed =
    QStringLiteral("error:Authentication failed. Check your username, password or key.");

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Makes a key with ssh-keygen; returns the private key text, the public line in *pub.
QString makeKey(const QString& dir, const QStringList& args, const QString& passphrase, QString* pub) {
    const QString path = dir + QStringLiteral("/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcess p;
    p.start(QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")),
            QStringList{QStringLiteral("-q"), QStringLiteral("-N"), passphrase, QStringLiteral("-C"),
                        QStringLiteral("test"), QStringLiteral("-f"), path} +
                args);
    p.waitForFinished(60000);
    if (pub)
        *pub = readFile(path + QStringLiteral(".pub")).trimmed();
    return readFile(path);
}

// A TCP listener on a free loopback port that never speaks.
std::unique_ptr<QTcpServer> silentLoopbackListener(quint16* port) {
    auto server = std::make_unique<QTcpServer>();
    server->listen(QHostAddress::LocalHost, 0);
    *port = server->serverPort();
    return server;
}

// Whether this machine has the IPv6 loopback address.
bool hasIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// One attempt with a fresh session on `knownHosts`: the events up to and including the
// close.
QStringList attemptWith(const SshBackendConfig& c, const QString& knownHosts) {
    NativeSshSession::Options options;
    options.knownHosts = std::make_shared<KnownHosts>(knownHosts);
    NativeSshSession session(options);
    SessionRecorder recorder;
    recorder.attach(&session);
    QCoro::waitFor(session.connect(c));
    QCoro::waitFor(session.close());
    spinFor(20);
    return recorder.events;
}

class SshSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd = new SshdFixture;
        started = sshd->start();
    }
    static void TearDownTestSuite() {
        delete sshd;
        sshd = nullptr;
    }
    void SetUp() override {
        VELMOR_REQUIRE_PEER(started, sshd->unavailableReason());
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    }

    std::unique_ptr<NativeSshSession> newSession(qint64 maxUnacknowledged = 4 * 1024 * 1024) {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        options.maxUnacknowledged = maxUnacknowledged;
        auto session = std::make_unique<NativeSshSession>(options);
        // Recorders outlive every session of the test.
        recorders.push_back(std::make_unique<SessionRecorder>());
        recorder = recorders.back().get();
        recorder->attach(session.get());
        return session;
    }

    SshBackendConfig config(SshCredentials credentials, int columns = 80, int rows = 24) const {
        SshBackendConfig c;
        c.target = {sshd->host(), sshd->port(), sshd->user()};
        c.credentials = std::move(credentials);
        c.columns = columns;
        c.rows = rows;
        return c;
    }
    SshCredentials password() const { return {sshd->password(), std::nullopt, std::nullopt}; }

    // Connects and returns the events of the attempt.
    QStringList connectWith(NativeSshSession& session, const SshBackendConfig& c) {
        QCoro::waitFor(session.connect(c));
        return recorder->events;
    }

    static SshdFixture* sshd;
    static bool started;
    QTemporaryDir dir;
    std::shared_ptr<KnownHosts> knownHosts;
    std::vector<std::unique_ptr<SessionRecorder>> recorders;
    SessionRecorder* recorder = nullptr;
};

SshdFixture* SshSessionTest::sshd = nullptr;
bool SshSessionTest::started = false;

TEST_F(SshSessionTest, PasswordLoginRunsAShellUntilItExits) {
    auto session = newSession();
    EXPECT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("echo hello-$((40+2))\n");
    EXPECT_TRUE(recorder->waitForOutput("hello-42")) << recorder->output.toStdString();
    EXPECT_EQ(knownHosts->lookup(sshd->host(), sshd->port())->fingerprint, sshd->hostKeyFingerprint());

    session->write("exit\n");
    EXPECT_TRUE(recorder->waitForEvent(QStringLiteral("closed")));
    QCoro::waitFor(session->close());
    QCoro::waitFor(session->close());
    spinFor(100);
    EXPECT_EQ(recorder->events, (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    // After close, writes and resizes are ignored.
    session->write("ignored\n");
    session->resize(10, 10);
}

TEST_F(SshSessionTest, LocalCloseEndsWithOneClosedEvent) {
    auto session = newSession();
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    QCoro::waitFor(session->close());
    spinFor(100);
    EXPECT_EQ(recorder->events, (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    // The socket is simply closed: the server never sees a disconnect message.
    EXPECT_TRUE(spinUntil(
        [] {
            return sshd->log().contains(QLatin1String("Connection closed by")) ||
                   sshd->log().contains(QLatin1String("Disconnected from"));
        },
        5000));
    EXPECT_FALSE(sshd->log().contains(QLatin1String("Received disconnect"))) << sshd->log();
}

TEST_F(SshSessionTest, ServerDroppingTheConnectionEndsWithOneClosedEvent) {
    auto session = newSession();
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    // The shell's parent is the server's process for this connection.
    session->write("kill -9 $PPID\n");
    EXPECT_TRUE(recorder->waitForEvent(QStringLiteral("closed")));
    spinFor(200);
    EXPECT_EQ(recorder->events, (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    QCoro::waitFor(session->close());
    EXPECT_EQ(recorder->events.count(QStringLiteral("closed")), 1);
}

TEST_F(SshSessionTest, KeysOfEveryContainerLogIn) {
    VELMOR_REQUIRE_KEYGEN(!QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty());
    struct Case {
        const char* what;
        QStringList args;
        QString passphrase;
    };
    const QString pass = QStringLiteral("correct horse");
    const Case cases[] = {
        {"openssh ed25519", {"-t", "ed25519"}, {}},
        {"openssh ed25519 encrypted", {"-t", "ed25519"}, pass},
        {"openssh rsa", {"-t", "rsa", "-b", "2048"}, {}},
        {"openssh rsa encrypted", {"-t", "rsa", "-b", "2048"}, pass},
        {"openssh ecdsa p256", {"-t", "ecdsa", "-b", "256"}, {}},
        {"openssh ecdsa p384 encrypted", {"-t", "ecdsa", "-b", "384"}, pass},
        {"openssh ecdsa p521", {"-t", "ecdsa", "-b", "521"}, {}},
        {"pkcs1 rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, {}},
        {"pkcs1 rsa encrypted", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, pass},
        {"sec1 ec", {"-t", "ecdsa", "-m", "PEM"}, {}},
        {"sec1 ec encrypted", {"-t", "ecdsa", "-m", "PEM"}, pass},
    };
    for (const Case& c : cases) {
        QString pub;
        const QString key = makeKey(dir.path(), c.args, c.passphrase, &pub);
        ASSERT_FALSE(key.isEmpty()) << c.what;
        sshd->addAuthorizedKey(pub);
        auto session = newSession();
        const SshCredentials credentials{std::nullopt, key,
                                         c.passphrase.isEmpty() ? std::nullopt : std::optional(c.passphrase)};
        EXPECT_EQ(connectWith(*session, config(credentials)), QStringList{QStringLiteral("connected")})
            << c.what;
        QCoro::waitFor(session->close());
    }
}

TEST_F(SshSessionTest, GeneratedKeyLogsIn) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("velmor"));
    sshd->addAuthorizedKey(key.publicKeyLine);
    auto session = newSession();
    EXPECT_EQ(connectWith(*session, config({std::nullopt, key.privateKeyText, std::nullopt})),
              QStringList{QStringLiteral("connected")});
    // Several keys are offered one at a time: a key the server does not know, then
    // the known one in a second PEM block of the same text.
    const GeneratedSshKey stranger = generateEd25519Key(QStringLiteral("stranger"));
    auto second = newSession();
    EXPECT_EQ(connectWith(*second,
                          config({std::nullopt, stranger.privateKeyText + key.privateKeyText, std::nullopt})),
              QStringList{QStringLiteral("connected")});
}

TEST_F(SshSessionTest, CredentialRulesAndFailuresGiveOneErrorEach) {
    const QString pass = QStringLiteral("right one");
    const QString encrypted = makeKey(dir.path(), {"-t", "ed25519"}, pass, nullptr);
    const GeneratedSshKey unknownKey = generateEd25519Key(QString());
    struct Case {
        const char* what;
        SshCredentials credentials;
        QString expected;
    };
    std::vector<Case> cases = {
        {"wrong password", {QStringLiteral("not-the-password"), std::nullopt, std::nullopt}, kAuthFailed},
        {"nothing configured: only none is tried", {std::nullopt, std::nullopt, std::nullopt}, kAuthFailed},
        {"empty password counts as none", {QString(), std::nullopt, std::nullopt}, kAuthFailed},
        {"white-space key counts as none",
         {sshd->password(), QStringLiteral("  \n\t "), std::nullopt},
         QStringLiteral("connected")},
        {"unknown key then password",
         {sshd->password(), unknownKey.privateKeyText, std::nullopt},
         QStringLiteral("connected")},
        {"passphrase for a plain key",
         {std::nullopt, unknownKey.privateKeyText, QStringLiteral("x")},
         QStringLiteral("error:Passphrase is not required for unencrypted keys")},
        {"unsupported PEM label",
         {std::nullopt,
          QStringLiteral("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n"),
          std::nullopt},
         QStringLiteral("error:Unsupported key type: DSA PRIVATE KEY")},
    };
    // The encrypted key comes from ssh-keygen, a program of this machine that a Windows
    // test process cannot start.
#ifndef _WIN32
    EXPECT_FALSE(encrypted.isEmpty()) << "ssh-keygen made no key";
#endif
    if (!encrypted.isEmpty()) {
        cases.push_back({"wrong passphrase",
                         {std::nullopt, encrypted, QStringLiteral("wrong")},
                         QStringLiteral("error:Invalid passphrase")});
        cases.push_back({"missing passphrase",
                         {std::nullopt, encrypted, std::nullopt},
                         QStringLiteral("error:Private key is encrypted")});
    }
    for (const Case& c : cases) {
        auto session = newSession();
        EXPECT_EQ(connectWith(*session, config(c.credentials)), QStringList{c.expected}) << c.what;
        QCoro::waitFor(session->close());
        spinFor(50);
        const QStringList expectedAll = c.expected == QLatin1String("connected")
                                            ? QStringList{c.expected, QStringLiteral("closed")}
                                            : QStringList{c.expected};
        EXPECT_EQ(recorder->events, expectedAll) << c.what;
    }
}

TEST_F(SshSessionTest, RefusedPortFailsWithTheFriendlyText) {
    // A port nobody listens on: bind, note, close.
    quint16 port = 0;
    silentLoopbackListener(&port).reset();

    auto session = newSession();
    SshBackendConfig c = config(password());
    c.target.port = port;
    EXPECT_EQ(connectWith(*session, c), QStringList{QStringLiteral("error:Connection refused by the host.")});
}

TEST_F(SshSessionTest, PortsOutsideTheRangeFailBeforeAnyConnection) {
    // Stored ports are 64-bit: each of these would reach a real port once cut to 16 or
    // 32 bits (the last ones reach the test server itself).
    const qint64 cases[] = {0,
                            -1,
                            65536,
                            (qint64(1) << 32) + 22,
                            (qint64(1) << 32) + sshd->port(),
                            (qint64(1) << 16) + sshd->port(),
                            -(qint64(1) << 32) + sshd->port()};
    for (const qint64 port : cases) {
        auto session = newSession();
        SshBackendConfig c = config(password());
        c.target.port = port;
        EXPECT_EQ(connectWith(*session, c),
                  QStringList{QStringLiteral("error:Invalid port %1: a port runs from 1 to 65535").arg(port)})
            << port;
        QCoro::waitFor(session->close());
    }
}

TEST_F(SshSessionTest, AnUnreadableKnownHostsFileFailsBeforeSigningInAndIsKept) {
    // A folder where the file should be: unreadable as a file for root too.
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    ASSERT_TRUE(QDir().mkdir(path));
    knownHosts = std::make_shared<KnownHosts>(path);
    const qsizetype signedIn = sshd->log().count(QLatin1String("Accepted password"));
    auto session = newSession();
    const QStringList events = connectWith(*session, config(password()));
    ASSERT_EQ(events.size(), 1) << events.join(QLatin1Char('|'));
    EXPECT_TRUE(events[0].startsWith(
        QLatin1String("error:Host key verification failed. Could not read the known hosts file: ")))
        << events[0];
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(sshd->log().count(QLatin1String("Accepted password")), signedIn) << sshd->log();
}

TEST_F(SshSessionTest, ResizeReachesTheRemotePty) {
    auto session = newSession();
    session->resize(1, 1); // before any shell: ignored
    ASSERT_EQ(connectWith(*session, config(password(), 100, 30)), QStringList{QStringLiteral("connected")});
    // Markers are computed remotely, so the echoed command line never matches them.
    session->write("stty size; echo size-done-$((0+1))\n");
    ASSERT_TRUE(recorder->waitForOutput("size-done-1\r\n"));
    EXPECT_TRUE(recorder->output.contains("30 100\r\n")) << recorder->output.toStdString();
    session->resize(132, 43);
    session->write("stty size; echo size-done-$((1+1))\n");
    ASSERT_TRUE(recorder->waitForOutput("size-done-2\r\n"));
    EXPECT_TRUE(recorder->output.contains("43 132\r\n")) << recorder->output.toStdString();
}

TEST_F(SshSessionTest, LargeOutputArrivesCompleteAndInOrder) {
    auto session = newSession();
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("stty -echo; seq 1 400000; echo; echo end-$((7*6)); echo err-line >&2\n");
    ASSERT_TRUE(recorder->waitForOutput("end-42", 60000));
    ASSERT_TRUE(recorder->waitForOutput("err-line", 15000));
    QByteArray expected;
    for (int i = 1; i <= 400000; ++i)
        expected += QByteArray::number(i) + "\r\n";
    EXPECT_TRUE(recorder->output.contains(expected));
}

TEST_F(SshSessionTest, UnconsumedOutputHoldsTheReaderButNotTheKeystrokes) {
    constexpr qint64 limit = 256 * 1024;
    auto session = newSession(limit);
    session->setManualAcknowledge(true);
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    // The flood runs in the background while the foreground waits for one typed line.
    session->write(
        "stty -echo; (yes flood-line | head -c 50000000; echo; echo flood-done) & read -r f; touch \"$f\"\n");
    spinFor(1500);
    // One read slice may pass the bound before the reader stops.
    const qint64 held = recorder->output.size();
    EXPECT_GT(held, 0);
    EXPECT_LE(held, limit + 256 * 1024);

    // A typed line goes out although nothing is being read.
    const QString marker =
        QStringLiteral("/tmp/velmor-ssh-test-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    session->write(marker.toUtf8() + "\n");
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(marker); }, 10000));
    QFile::remove(marker);

    // Consuming lets the rest through.
    qint64 acknowledged = 0;
    EXPECT_TRUE(spinUntil(
        [&] {
            session->acknowledge(recorder->output.size() - acknowledged);
            acknowledged = recorder->output.size();
            return recorder->output.contains("flood-done");
        },
        60000));
}

TEST_F(SshSessionTest, ASlowReaderKeepsTheServerAtMostAWindowAhead) {
    // A consumer that takes a flood in small bites (as a busy screen does) must not let
    // the server run ahead: whatever is in flight when the flood is interrupted arrives
    // after the interrupt, and has to be bounded by the windows, not by the time the
    // flood ran. (libssh reopens its window after every read.)
    constexpr qint64 limit = 256 * 1024;
    auto session = newSession(limit);
    session->setManualAcknowledge(true);
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("stty noflsh -echo; yes 'a slow reader floods 0123456789 abcdefghijklmnopqrstuvwxyz'\n");
    qint64 acknowledged = 0;
    const auto bite = [&](qint64 most) {
        const qint64 n = std::min<qint64>(most, recorder->output.size() - acknowledged);
        session->acknowledge(n);
        acknowledged += n;
    };
    // About two seconds of small bites, many reads of the channel.
    int bites = 0;
    spinUntil(
        [&] {
            bite(16 * 1024);
            return ++bites >= 1000;
        },
        2000);
    const qint64 atInterrupt = recorder->output.size();
    session->write("\x03");
    session->write("echo interrupted-$((6*7))\n");
    ASSERT_TRUE(spinUntil(
        [&] {
            bite(recorder->output.size());
            return recorder->output.indexOf("interrupted-42", std::max<qint64>(0, atInterrupt - 64)) >= 0;
        },
        60000));
    // The consumer's window, what the worker took from libssh, libssh's window, and
    // the pipe behind the shell: a few MiB whatever the flood's length.
    EXPECT_LT(recorder->output.size() - atInterrupt, 6 * 1024 * 1024);
}

TEST_F(SshSessionTest, InputHandsOverTheBacklogOnceAndTheWindowHoldsAgain) {
    // After a key, what is already on its way is delivered at once (so a screen can see
    // it whole), bounded; then the consumer's window holds again.
    constexpr qint64 limit = 256 * 1024;
    auto session = newSession(limit);
    session->setManualAcknowledge(true);
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("stty -echo; yes 'a backlog 0123456789 abcdefghijklmnopqrstuvwxyz'\n");
    ASSERT_TRUE(spinUntil([&] { return recorder->output.size() >= limit; }, 10000));
    spinFor(300);
    ASSERT_EQ(recorder->output.size(), limit) << "nothing acknowledged: the window holds";

    session->write("x"); // read by nobody: yes ignores its input
    ASSERT_TRUE(spinUntil([&] { return recorder->output.size() > 2 * limit; }, 5000));
    spinFor(300);
    const qint64 afterKey = recorder->output.size();
    EXPECT_LE(afterKey, 4 * 1024 * 1024);
    spinFor(300);
    EXPECT_EQ(recorder->output.size(), afterKey) << "one hand-over per key";

    session->acknowledge(afterKey);
    spinFor(500);
    EXPECT_GT(recorder->output.size(), afterKey);
    EXPECT_LE(recorder->output.size() - afterKey, limit);
}

TEST_F(SshSessionTest, EveryKeystrokeEchoArrivesWithoutWaitingForTheKeepAlive) {
    // Echoes that reach the worker while it is checking for more output must not sit in
    // the library's buffers until the next keep-alive (15 s) wakes it: each one is due
    // well within that. Many rounds, since the window for that is narrow.
    auto session = newSession();
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("stty raw -echo; echo cat-ready-$((6*7)); exec cat\n");
    ASSERT_TRUE(recorder->waitForOutput("cat-ready-42"));
    for (int i = 0; i < 1000; ++i) {
        recorder->output.clear();
        const QByteArray key(1, char('a' + i % 26));
        session->write(key);
        ASSERT_TRUE(recorder->waitForOutput(key, 5000)) << "keystroke " << i;
    }
}

TEST_F(SshSessionTest, CloseDuringTheHandshakeEndsTheAttempt) {
    // A TCP listener that never speaks SSH.
    quint16 port = 0;
    const auto listener = silentLoopbackListener(&port);

    auto session = newSession();
    SshBackendConfig c = config(password());
    c.target.port = port;
    bool connectDone = false;
    // The closure must outlive the coroutine it starts: its captures live in it.
    const auto body = [&]() -> QCoro::Task<void> {
        co_await session->connect(c);
        connectDone = true;
    };
    auto attempt = body();
    spinFor(300);
    EXPECT_FALSE(connectDone);
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(session->close());
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_TRUE(spinUntil([&] { return connectDone; }, 2000));
    EXPECT_EQ(recorder->events.size(), 1);
    EXPECT_TRUE(recorder->events.value(0).startsWith(QLatin1String("error:")));
}

TEST_F(SshSessionTest, DestroyingAConnectedSessionIsSafe) {
    auto session = newSession();
    ASSERT_EQ(connectWith(*session, config(password())), QStringList{QStringLiteral("connected")});
    session->write("yes | head -c 10000000\n");
    spinFor(50);
    session.reset();
    spinFor(100);
}

TEST(SshHostKeyTest, ChangedHostKeyIsRefusedBeforeAuthenticationAcrossRestarts) {
    SshdFixture sshd;
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("known_hosts"));
    SshBackendConfig c;
    c.target = {sshd.host(), sshd.port(), sshd.user()};
    c.credentials.password = sshd.password();

    auto attempt = [&](std::shared_ptr<KnownHosts> store) {
        NativeSshSession::Options options;
        options.knownHosts = std::move(store);
        NativeSshSession session(options);
        SessionRecorder recorder;
        recorder.attach(&session);
        QCoro::waitFor(session.connect(c));
        QCoro::waitFor(session.close());
        return recorder.events.value(0);
    };
    auto store = std::make_shared<KnownHosts>(file);
    EXPECT_EQ(attempt(store), QStringLiteral("connected"));
    EXPECT_EQ(attempt(store), QStringLiteral("connected"));

    ASSERT_TRUE(sshd.regenerateHostKey());
    const QString expected = QStringLiteral("error:Host key verification failed.");
    EXPECT_EQ(attempt(store), expected);
    // A new store on the same file, as after a restart of the program.
    EXPECT_EQ(attempt(std::make_shared<KnownHosts>(file)), expected);
    // No authentication was attempted with the new key.
    EXPECT_EQ(sshd.log().count(QLatin1String("Accepted password")), 2) << sshd.log().toStdString();
}

TEST(SshKeepAliveTest, IdleSessionSendsTheOpenSshKeepAlive) {
    SshdFixture sshd;
    sshd.setExtraConfig({QStringLiteral("LogLevel DEBUG1")});
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    QTemporaryDir dir;
    NativeSshSession::Options options;
    options.knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    options.keepAliveInterval = std::chrono::milliseconds(200);
    NativeSshSession session(options);
    SessionRecorder recorder;
    recorder.attach(&session);
    SshBackendConfig c;
    c.target = {sshd.host(), sshd.port(), sshd.user()};
    c.credentials.password = sshd.password();
    QCoro::waitFor(session.connect(c));
    ASSERT_EQ(recorder.events, QStringList{QStringLiteral("connected")});
    auto count = [&] {
        return sshd.log().count(QLatin1String("rtype keepalive@openssh.com want_reply 1"));
    };
    EXPECT_TRUE(spinUntil([&] { return count() >= 4; }, 10000)) << sshd.log().toStdString();
    // The server's refusals are ignored: the session stays up.
    session.write("echo still-$((1+1))\n");
    EXPECT_TRUE(recorder.waitForOutput("still-2"));
    EXPECT_EQ(recorder.events, QStringList{QStringLiteral("connected")});
    QCoro::waitFor(session.close());
}

TEST(SshIpv6Test, LiteralsConnectWithOrWithoutBracketsAndShareOneKnownHostsEntry) {
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
    SshdFixture sshd;
    sshd.setExtraConfig({QStringLiteral("ListenAddress ::1")});
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("known_hosts"));
    for (const QString& host : {QStringLiteral("::1"), QStringLiteral("[::1]"), QStringLiteral(" [::1] ")}) {
        SshBackendConfig c;
        c.target = {host, sshd.port(), sshd.user()};
        c.credentials.password = sshd.password();
        EXPECT_EQ(attemptWith(c, file), (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}))
            << host;
    }
    EXPECT_EQ(sshd.log().count(QLatin1String("Accepted password for %1 from ::1").arg(sshd.user())), 3)
        << sshd.log();
    // One entry, in the bracketed form with the port.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "[::1]:" + QByteArray::number(sshd.port()) + " ssh-ed25519 " +
                               sshd.hostKeyFingerprint().toUtf8() + "\n");
}

TEST(SshIpv6Test, HostTextsAreLookedUpAsLiteralsOrNames) {
    struct Case {
        QString host;
        QByteArray name; // handed to the resolver; empty: not a host
        bool numeric;
    };
    const Case cases[] = {
        {QStringLiteral("::1"), "::1", true},
        {QStringLiteral("[::1]"), "::1", true},
        {QStringLiteral(" [2001:db8::1] "), "2001:db8::1", true},
        {QStringLiteral("2001:db8::1"), "2001:db8::1", true},
        {QStringLiteral("fe80::1%lo"), "fe80::1%lo", true},
        {QStringLiteral("[fe80::1%lo]"), "fe80::1%lo", true},
        {QStringLiteral("::ffff:127.0.0.1"), "::ffff:127.0.0.1", true},
        {QStringLiteral("127.0.0.1"), "127.0.0.1", false},
        {QStringLiteral("Example.COM"), "example.com", false},
        {QStringLiteral("bücher.example"), "xn--bcher-kva.example", false},
        {QStringLiteral("[example.com]"), "", false},
        {QStringLiteral("two words"), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        const auto lookup = detail::SshConnection::hostLookup(c.host);
        EXPECT_EQ(lookup.name, c.name);
        EXPECT_EQ(lookup.numeric, c.numeric);
        if (!c.numeric)
            continue;
        // Numeric: the resolver takes it without any lookup on the network.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        EXPECT_EQ(::getaddrinfo(lookup.name.constData(), "22", &hints, &found), 0);
        if (found)
            ::freeaddrinfo(found);
    }
}

// Failures that name the host: the message is chosen from the failure alone, and the
// host is only shown in it. Nothing here leaves the machine: none of these is a host.
TEST(SshFriendly, HostNamesNeverPickTheMessage) {
    QTemporaryDir dir;
    for (const QString& host : {QStringLiteral("timeout host"), QStringLiteral("authentication host"),
                                QStringLiteral("Host key"), QStringLiteral("Connection refused"),
                                QStringLiteral("timed out::zz"), QStringLiteral("[2001:db8::zz]")}) {
        SshBackendConfig c;
        c.target = {host, 22, QStringLiteral("u")};
        c.credentials.password = QStringLiteral("p");
        EXPECT_EQ(attemptWith(c, dir.filePath(QStringLiteral("known_hosts"))),
                  QStringList{QStringLiteral("error:Invalid host name: ") + host});
    }

    // The texts of the steps after the connection, as the connection words them.
    const QString mark(detail::kHostMark);
    struct Case {
        QString text;
        QString host;
        QString cause;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("Host key verification failed: %1:22 offered a, but b is remembered").arg(mark),
         QStringLiteral("timeout.lan"),
         {},
         QStringLiteral("Host key verification failed.")},
        {QStringLiteral("Host key verification failed: %1:22 offered a, but b is remembered").arg(mark),
         QStringLiteral("authentication.lan"),
         {},
         QStringLiteral("Host key verification failed.")},
        {QStringLiteral("Could not resolve %1: Name or service not known").arg(mark),
         QStringLiteral("timeout.lan"),
         {},
         QStringLiteral("Could not resolve timeout.lan: Name or service not known")},
        {QStringLiteral("Could not resolve %1: Connection timed out").arg(mark),
         QStringLiteral("a.lan"),
         {},
         QStringLiteral("Connection timed out.")},
        {QStringLiteral("Host key not checked"),
         {},
         QStringLiteral("Could not read the known hosts file: Permission denied"),
         QStringLiteral(
             "Host key verification failed. Could not read the known hosts file: Permission denied")},
        {QStringLiteral("All authentication methods failed"),
         {},
         {},
         QStringLiteral("Authentication failed. Check your username, password or key.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NativeSshSession::failureMessage(c.text, c.host, c.cause), c.message) << c.text;
}

TEST(SshFriendly, MapsFailureTextsInOrder) {
    const QString auth = QStringLiteral("Authentication failed. Check your username, password or key.");
    struct Case {
        QString in;
        QString out;
    };
    const Case cases[] = {
        {QStringLiteral("Authentication failed: Host key"), auth},
        {QStringLiteral("All authentication methods failed"), auth},
        {QStringLiteral("Connection closed before authentication"), auth},
        {QStringLiteral("Connection refused"), QStringLiteral("Connection refused by the host.")},
        {QStringLiteral("Connection timed out"), QStringLiteral("Connection timed out.")},
        {QStringLiteral("read timeout"), QStringLiteral("Connection timed out.")},
        {QStringLiteral("Host key verification failed: x"), QStringLiteral("Host key verification failed.")},
        {QStringLiteral("Host key changed during rekey: was a, now b"),
         QStringLiteral("Host key verification failed.")},
        {QStringLiteral("host key lower case"), QStringLiteral("host key lower case")},
        {QStringLiteral("Failed to start pty"), QStringLiteral("Failed to start pty")},
        {QStringLiteral("AUTHENTICATION"), QStringLiteral("AUTHENTICATION")},
        {QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NativeSshSession::_friendly(c.in), c.out) << c.in.toStdString();
}

// Each algorithm of the client's preference lists, alone on the server (and, for
// MACs, with a cipher that uses one), still connects; the server's log shows it was
// the one negotiated.
TEST(SshAlgorithmTest, EachListedAlgorithmAloneOnTheServerConnects) {
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    VELMOR_REQUIRE_KEYGEN(!keygen.isEmpty());
    QTemporaryDir keys;
    // Host keys of the other types, each offered next to the fixture's Ed25519 key.
    auto hostKey = [&](const QStringList& args) {
        const QString path = keys.filePath(args.join(QString()));
        QProcess p;
        p.start(keygen, QStringList{QStringLiteral("-q"), QStringLiteral("-N"), QString(),
                                    QStringLiteral("-f"), path} +
                            args);
        p.waitForFinished(60000);
        return QStringLiteral("HostKey ") + path;
    };
    const QString rsa = hostKey({"-t", "rsa", "-b", "2048"});
    const QString p256 = hostKey({"-t", "ecdsa", "-b", "256"});
    const QString p384 = hostKey({"-t", "ecdsa", "-b", "384"});
    const QString p521 = hostKey({"-t", "ecdsa", "-b", "521"});
    const QString ctr = QStringLiteral("Ciphers aes128-ctr");

    struct Case {
        QStringList config;
        QString negotiated; // in the server's log
    };
    const Case cases[] = {
        {{"KexAlgorithms curve25519-sha256"}, "kex: algorithm: curve25519-sha256 [preauth]"},
        {{"KexAlgorithms curve25519-sha256@libssh.org"},
         "kex: algorithm: curve25519-sha256@libssh.org [preauth]"},
        {{"KexAlgorithms ecdh-sha2-nistp521"}, "kex: algorithm: ecdh-sha2-nistp521 [preauth]"},
        {{"KexAlgorithms ecdh-sha2-nistp384"}, "kex: algorithm: ecdh-sha2-nistp384 [preauth]"},
        {{"KexAlgorithms ecdh-sha2-nistp256"}, "kex: algorithm: ecdh-sha2-nistp256 [preauth]"},
        {{"KexAlgorithms diffie-hellman-group-exchange-sha256"},
         "kex: algorithm: diffie-hellman-group-exchange-sha256 [preauth]"},
        {{"KexAlgorithms diffie-hellman-group14-sha256"},
         "kex: algorithm: diffie-hellman-group14-sha256 [preauth]"},
        {{"HostKeyAlgorithms ssh-ed25519"}, "kex: host key algorithm: ssh-ed25519 [preauth]"},
        {{rsa, "HostKeyAlgorithms rsa-sha2-512"}, "kex: host key algorithm: rsa-sha2-512 [preauth]"},
        {{rsa, "HostKeyAlgorithms rsa-sha2-256"}, "kex: host key algorithm: rsa-sha2-256 [preauth]"},
        {{p521, "HostKeyAlgorithms ecdsa-sha2-nistp521"},
         "kex: host key algorithm: ecdsa-sha2-nistp521 [preauth]"},
        {{p384, "HostKeyAlgorithms ecdsa-sha2-nistp384"},
         "kex: host key algorithm: ecdsa-sha2-nistp384 [preauth]"},
        {{p256, "HostKeyAlgorithms ecdsa-sha2-nistp256"},
         "kex: host key algorithm: ecdsa-sha2-nistp256 [preauth]"},
        {{"Ciphers aes256-gcm@openssh.com"}, "client->server cipher: aes256-gcm@openssh.com "},
        {{"Ciphers aes128-gcm@openssh.com"}, "client->server cipher: aes128-gcm@openssh.com "},
        {{"Ciphers chacha20-poly1305@openssh.com"}, "client->server cipher: chacha20-poly1305@openssh.com "},
        {{"Ciphers aes256-ctr"}, "client->server cipher: aes256-ctr "},
        {{"Ciphers aes128-ctr"}, "client->server cipher: aes128-ctr "},
        {{ctr, "MACs hmac-sha2-256-etm@openssh.com"}, "MAC: hmac-sha2-256-etm@openssh.com compression"},
        {{ctr, "MACs hmac-sha2-512-etm@openssh.com"}, "MAC: hmac-sha2-512-etm@openssh.com compression"},
        {{ctr, "MACs hmac-sha2-256"}, "MAC: hmac-sha2-256 compression"},
        {{ctr, "MACs hmac-sha2-512"}, "MAC: hmac-sha2-512 compression"},
        {{ctr, "MACs hmac-sha1"}, "MAC: hmac-sha1 compression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.join(QStringLiteral("; ")).toStdString());
        SshdFixture sshd;
        sshd.setExtraConfig(c.config + QStringList{QStringLiteral("LogLevel DEBUG1")});
        VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
        QTemporaryDir dir;
        SshBackendConfig config;
        config.target = {sshd.host(), sshd.port(), sshd.user()};
        config.credentials.password = sshd.password();
        EXPECT_EQ(attemptWith(config, dir.filePath(QStringLiteral("known_hosts"))),
                  (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}))
            << sshd.log().right(3000);
        EXPECT_TRUE(sshd.log().contains(c.negotiated)) << sshd.log().right(3000);
    }
}

// A server that wants two methods answers the first with partial success; the client
// goes on with the other method and signs in.
TEST(SshAuthenticationTest, PartialSuccessGoesOnWithTheOtherMethod) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("partial"));
    struct Case {
        QString methods;
        bool withPassword;
        QString event;
        QStringList logged;
    };
    const Case cases[] = {
        {"publickey,password", true, "connected", {"Partial publickey for", "Accepted password for"}},
        {"password,publickey", true, "connected", {"Partial password for", "Accepted publickey for"}},
        {"publickey,password", false, kAuthFailed, {"Partial publickey for"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.methods.toStdString());
        SshdFixture sshd;
        sshd.setExtraConfig({QStringLiteral("AuthenticationMethods ") + c.methods});
        VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
        sshd.addAuthorizedKey(key.publicKeyLine);
        QTemporaryDir dir;
        SshBackendConfig config;
        config.target = {sshd.host(), sshd.port(), sshd.user()};
        config.credentials.privateKey = key.privateKeyText;
        if (c.withPassword)
            config.credentials.password = sshd.password();
        EXPECT_EQ(attemptWith(config, dir.filePath(QStringLiteral("known_hosts"))).value(0), c.event);
        for (const QString& line : c.logged)
            EXPECT_TRUE(spinUntil([&] { return sshd.log().contains(line); }, 5000)) << line << sshd.log();
    }
}

} // namespace
