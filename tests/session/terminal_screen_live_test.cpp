// The terminal screen with real SSH sessions: a private sshd on loopback, a vault
// unlocked by a real sign-in against velmor-server, and hand-run reconnect timers.
// Connects with password and key identities and with the prompt; drops the connection
// from the server side and follows the backoff; fails authentication; stops and resumes;
// locks while connected; interrupts a flood; brings a port forward back with a
// reconnect; asks for a jump host's password; connects hosts imported from an SSH
// config file the way the file says.
#include "app/velmor_app.h"
#include "models/ssh_config.h"
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_factory.h"
#include "ssh/ssh_key_generator.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/sshd_fixture.h"
#include "ui/screens/forwards_panel.h"
#include "ui/screens/ssh_config_import.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;
using ui::TerminalScreen;

namespace {

const QString kMasterPassword = QStringLiteral("correct horse battery");

ServerFixture* server = nullptr;

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

class LiveScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerFixture;
        if (!server->start()) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        VELMOR_REQUIRE_PEER(server != nullptr, "velmor-server");
        VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason().toStdString());
        w = std::make_unique<SessionWindow>(server->baseUrl());
        signIn(*w->controller);
        knownHosts = std::make_shared<KnownHosts>(hostsDir.filePath(QStringLiteral("known_hosts")));
    }

    void TearDown() override { w.reset(); }

    static void signIn(AppController& controller) {
        const QString email = QStringLiteral("user-%1@example.com").arg(newId());
        awaitTask(controller.createAccount(email, kMasterPassword, server->baseUrl()));
        ASSERT_TRUE(controller.isUnlocked()) << controller.error().value_or(QString()).toStdString();
    }

    // Real sessions (host keys remembered in the test's folder), hand-run timers.
    TerminalScreen::Options liveOptions() {
        TerminalScreen::Options options;
        options.createTimer = w->timers.factory();
        options.createSession = [this] {
            auto session = createSshSession(knownHosts);
            sessions.push_back(session.get());
            return session;
        };
        return options;
    }

    Host host(const std::optional<QString>& identityId, bool alwaysConnected) {
        Host h;
        h.id = newId();
        h.label = QStringLiteral("loopback");
        h.address = sshd.host();
        h.port = sshd.port();
        h.username = sshd.user();
        h.identityId = identityId;
        h.alwaysConnected = alwaysConnected;
        return h;
    }

    QString passwordIdentity(const QString& password) {
        Identity identity;
        identity.id = newId();
        identity.label = QStringLiteral("test password");
        identity.type = IdentityType::Password;
        identity.password = password;
        awaitTask(w->controller->saveIdentity(identity));
        return identity.id;
    }

    bool waitForStatus(TerminalScreen* s, const QString& status, int timeoutMs = kShellWait) {
        return waitUntil([&] { return s->status() == status; }, timeoutMs);
    }

    // Runs a command and waits for its output; the marker is computed by the shell, so
    // the echoed command line never matches it.
    bool run(TerminalScreen* s, const QString& command, const QString& expected) {
        type(s, command);
        pressEnter(s);
        return waitUntil([&] { return screenText(s).contains(expected); }, kShellWait);
    }

    // Ends the connection from the server's side: the shell kills its sshd process.
    void dropFromServer(TerminalScreen* s) {
        type(s, QStringLiteral("kill -9 $PPID"));
        pressEnter(s);
    }

    // One more automatic attempt that fails: runs the countdown down and waits for the
    // next one to be scheduled.
    void expectRetryAfter(TerminalScreen* s, int seconds) {
        ASSERT_EQ(s->status(), TerminalScreen::kReconnecting);
        EXPECT_EQ(s->countdown(), seconds);
        EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in %1s…").arg(seconds));
        w->timers.advance(std::chrono::seconds(seconds - 1));
        EXPECT_EQ(s->countdown(), 1);
        EXPECT_EQ(s->status(), TerminalScreen::kReconnecting);
        w->timers.advance(1s);
        ASSERT_TRUE(
            waitUntil([&] { return s->status() == TerminalScreen::kReconnecting && !s->connecting(); }));
    }

    SshdFixture sshd;
    QTemporaryDir hostsDir;
    std::unique_ptr<SessionWindow> w;
    std::shared_ptr<KnownHosts> knownHosts;
    std::vector<QPointer<SshSession>> sessions;
};

} // namespace

TEST_F(LiveScreen, ConnectsWithAPasswordIdentity) {
    TerminalScreen* s = w->open(host(passwordIdentity(sshd.password()), false), liveOptions());
    EXPECT_TRUE(overlayShown(s));
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_EQ(footerText(s), QStringLiteral("Encrypted SSH session"));
    EXPECT_EQ(pillText(s), QStringLiteral("Connected"));
    EXPECT_TRUE(run(s, QStringLiteral("echo velmor-$((6*7))"), QStringLiteral("velmor-42")));
    EXPECT_FALSE(overlayShown(s));
    // The shell sees the size of the view.
    EXPECT_TRUE(run(s, QStringLiteral("echo size-$(stty size | tr ' ' x)"),
                    QStringLiteral("size-%1x%2").arg(s->terminal().rows()).arg(s->terminal().cols())));
}

TEST_F(LiveScreen, ConnectsWithAKeyIdentity) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("velmor test"));
    sshd.addAuthorizedKey(key.publicKeyLine);
    Identity identity;
    identity.id = newId();
    identity.label = QStringLiteral("test key");
    identity.type = IdentityType::Key;
    identity.privateKeyPem = key.privateKeyText;
    awaitTask(w->controller->saveIdentity(identity));

    TerminalScreen* s = w->open(host(identity.id, false), liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_TRUE(run(s, QStringLiteral("echo key-$((6*7))"), QStringLiteral("key-42")));
    EXPECT_TRUE(w->prompts.asked.empty());
}

TEST_F(LiveScreen, CancellingThePasswordPromptClosesTheScreen) {
    w->prompts.answers.push_back(std::nullopt);
    // The host names an identity that no longer exists: the screen asks.
    QPointer<TerminalScreen> s = w->open(host(newId(), false), liveOptions());
    ASSERT_TRUE(waitUntil([&] { return s.isNull(); }));
    EXPECT_EQ(w->stack->depth(), 0);
    ASSERT_EQ(w->prompts.asked.size(), 1u);
    EXPECT_EQ(w->prompts.asked.front().title, QStringLiteral("Password for ") + sshd.user());
    EXPECT_EQ(w->prompts.asked.front().detail,
              QStringLiteral("%1@127.0.0.1:%2").arg(sshd.user()).arg(sshd.port()));
    EXPECT_TRUE(sessions.empty());
}

TEST_F(LiveScreen, APromptedPasswordIsReusedByAutomaticReconnectsOnly) {
    w->prompts.answers = {sshd.password(), sshd.password()};
    TerminalScreen* s = w->open(host(std::nullopt, true), liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_EQ(w->prompts.asked.size(), 1u);

    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in 2s…"));
    w->timers.advance(2s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_EQ(w->prompts.asked.size(), 1u);

    chooseFromMenu(s, QStringLiteral("reconnect"));
    ASSERT_TRUE(waitUntil([&] { return w->prompts.asked.size() == 2; }));
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_TRUE(run(s, QStringLiteral("echo again-$((6*7))"), QStringLiteral("again-42")));
    // Memory only: nothing of it went into the vault.
    EXPECT_TRUE(w->controller->identities().isEmpty());
    EXPECT_TRUE(w->controller->hosts().isEmpty());
}

TEST_F(LiveScreen, BacksOffAfterADropAndStartsAgainAfterASuccess) {
    TerminalScreen* s = w->open(host(passwordIdentity(sshd.password()), true), liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_TRUE(s->findChild<QWidget*>(QStringLiteral("autoBadge"))->isVisible());

    // New connections are refused from now on; the open one is dropped.
    sshd.stop();
    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    EXPECT_EQ(pillText(s), QStringLiteral("Reconnecting"));
    EXPECT_EQ(stripButton(s), QStringLiteral("Stop"));
    for (int seconds : {2, 4, 8, 16, 30, 30}) {
        SCOPED_TRACE(seconds);
        expectRetryAfter(s, seconds);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(s->message(), QStringLiteral("Connection refused by the host."));
    }

    ASSERT_TRUE(sshd.restart());
    EXPECT_EQ(s->countdown(), 30);
    w->timers.advance(30s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_EQ(s->attempt(), 0);
    EXPECT_FALSE(s->message().has_value());
    EXPECT_TRUE(stripText(s).isEmpty());

    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in 2s…"));
}

// The forward is part of the session: it listens while connected, is gone while the
// connection is down, and listens again on the same port after the automatic
// reconnect. It forwards to the sshd itself, whose banner shows it carries bytes.
TEST_F(LiveScreen, AForwardComesBackAfterAnAutomaticReconnect) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    Host h = host(passwordIdentity(sshd.password()), true);
    h.forwards = {PortForward{ForwardKind::Local, QString(), port, sshd.host(), sshd.port(), Json::object()}};
    TerminalScreen* s = w->open(h, liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    auto* panel = s->findChild<ui::ForwardsPanel*>();
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->count(), 1);
    const auto banner = [port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(10000))
            return QByteArray();
        QByteArray got;
        while (!got.contains('\n') && socket.waitForReadyRead(20000))
            got += socket.readAll();
        return got;
    };
    const auto active = [&] { return panel->status(0).state == SshForwardStatus::State::Active; };

    ASSERT_TRUE(waitUntil(active, kShellWait)) << panel->stateText(0).toStdString();
    EXPECT_TRUE(banner().startsWith("SSH-2.0-"));

    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    EXPECT_EQ(panel->stateText(0), QStringLiteral("Stopped"));
    EXPECT_TRUE(waitUntil([&] { return banner().isEmpty(); }, kShellWait));

    w->timers.advance(2s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    ASSERT_TRUE(waitUntil(active, kShellWait)) << panel->stateText(0).toStdString();
    EXPECT_TRUE(banner().startsWith("SSH-2.0-"));
}

TEST_F(LiveScreen, AWrongPasswordShowsTheRedStripAndIsNeverRetried) {
    TerminalScreen* s =
        w->open(host(passwordIdentity(QStringLiteral("not the password")), true), liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kError)) << s->status().toStdString();
    const QString message = QStringLiteral("Authentication failed. Check your username, password or key.");
    EXPECT_EQ(s->message(), message);
    EXPECT_EQ(stripText(s), message);
    EXPECT_EQ(stripButton(s), QStringLiteral("Reconnect"));
    EXPECT_EQ(footerText(s), QStringLiteral("Connection failed"));
    EXPECT_FALSE(s->reconnectPending());
    w->timers.advance(120s);
    spin(100);
    EXPECT_EQ(s->status(), TerminalScreen::kError);
    EXPECT_EQ(sessions.size(), 1u);
}

// A jump host without a usable identity has its own password asked for, naming the
// hop; a wrong one fails naming the hop and is never retried; the right one, after a
// Reconnect, is kept for automatic reconnects through the whole chain.
TEST_F(LiveScreen, AJumpHostWithoutAPasswordIsAskedForItsOwn) {
    SshdFixture bastion;
    bastion.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(sshd.port())});
    VELMOR_REQUIRE_PEER(bastion.start(), bastion.unavailableReason().toStdString());
    Host jump;
    jump.id = newId();
    jump.label = QStringLiteral("bastion");
    jump.address = bastion.host();
    jump.port = bastion.port();
    jump.username = bastion.user();
    awaitTask(w->controller->saveHost(jump));
    Host target = host(passwordIdentity(sshd.password()), true);
    target.jumpHostId = jump.id;
    const QString hopDetail =
        QStringLiteral("Jump host \u201cbastion\u201d: %1@127.0.0.1:%2").arg(bastion.user()).arg(bastion.port());

    w->prompts.answers = {QStringLiteral("not the password"), bastion.password()};
    TerminalScreen* s = w->open(target, liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kError)) << stripText(s).toStdString();
    ASSERT_EQ(w->prompts.asked.size(), 1u);
    EXPECT_EQ(w->prompts.asked[0].title, QStringLiteral("Password for ") + bastion.user());
    EXPECT_EQ(w->prompts.asked[0].detail, hopDetail);
    EXPECT_EQ(stripText(s), QStringLiteral("Jump host \u201cbastion\u201d: Authentication failed. Check your "
                                           "username, password or key."));
    EXPECT_FALSE(s->reconnectPending());

    chooseFromMenu(s, QStringLiteral("reconnect"));
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    ASSERT_EQ(w->prompts.asked.size(), 2u);
    EXPECT_EQ(w->prompts.asked[1].detail, hopDetail);
    EXPECT_TRUE(run(s, QStringLiteral("echo hop-$((6*7))"), QStringLiteral("hop-42")));

    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    w->timers.advance(2s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    EXPECT_EQ(w->prompts.asked.size(), 2u);
    // Memory only: the jump host still has no identity.
    for (const Host& h : w->controller->hosts())
        EXPECT_FALSE(h.id == jump.id && h.identityId);
    EXPECT_EQ(w->controller->identities().size(), 1);
}

// Hosts imported from an ~/.ssh/config file connect exactly as the file says: "a" and
// "b" directly, "c" (ProxyJump a,b) through a and then b, "via-b" (ProxyJump b) through
// b alone. Each server lets forwards reach only the next one, and the servers' logs
// show which of them each connection signed in to.
TEST_F(LiveScreen, ImportedHostsConnectAsTheirConfigSays) {
    SshdFixture first, middle;
    middle.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(sshd.port())});
    VELMOR_REQUIRE_PEER(middle.start(), middle.unavailableReason().toStdString());
    first.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(middle.port())});
    VELMOR_REQUIRE_PEER(first.start(), first.unavailableReason().toStdString());
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("imported"));
    for (SshdFixture* server : {&first, &middle, &sshd})
        server->addAuthorizedKey(key.publicKeyLine);

    QTemporaryDir home;
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".ssh")));
    const auto write = [&](const QString& name, const QByteArray& text) {
        QFile f(home.filePath(QStringLiteral(".ssh/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    write(QStringLiteral("id_test"), key.privateKeyText.toUtf8());
    const auto entry = [&](const char* alias, quint16 port, const char* proxyJump) {
        QString text = QStringLiteral("Host %1\n    HostName 127.0.0.1\n    Port %2\n")
                           .arg(QLatin1String(alias))
                           .arg(port);
        if (*proxyJump)
            text += QStringLiteral("    ProxyJump %1\n").arg(QLatin1String(proxyJump));
        return text;
    };
    write(QStringLiteral("config"),
          (entry("a", first.port(), "") + entry("b", middle.port(), "") + entry("c", sshd.port(), "a,b") +
           entry("via-b", sshd.port(), "b") +
           QStringLiteral("Host *\n    User %1\n    IdentityFile ~/.ssh/id_test\n").arg(sshd.user()))
              .toUtf8());

    const SshConfigImport read = readSshConfig(home.filePath(QStringLiteral(".ssh/config")), home.path());
    ASSERT_EQ(read.hosts.size(), 4) << read.notes.join(QLatin1Char('\n')).toStdString();
    auto* dialog = new ui::SshConfigImportDialog(*w->scope, read, w->window.get());
    dialog->show();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("importButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog->outcome().isEmpty(); }, 30000));
    EXPECT_EQ(dialog->outcome(), QStringLiteral("Imported 4 hosts."));
    delete dialog;
    EXPECT_EQ(w->controller->identities().size(), 1);

    const auto signIns = [](const SshdFixture& server) {
        return int(server.log().count(QStringLiteral("Accepted publickey for")));
    };
    struct Case {
        const char* label;
        int first, middle, last; // sign-ins each server sees
    };
    const Case cases[] = {{"a", 1, 0, 0}, {"b", 0, 1, 0}, {"c", 1, 1, 1}, {"via-b", 0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<Host> imported;
        for (const Host& h : w->controller->hosts())
            if (h.label == QLatin1String(c.label))
                imported = h;
        ASSERT_TRUE(imported);
        const int before[] = {signIns(first), signIns(middle), signIns(sshd)};
        QPointer<TerminalScreen> s = w->open(*imported, liveOptions());
        ASSERT_TRUE(waitUntil([&] { return s && s->status() == TerminalScreen::kConnected; }, kShellWait))
            << (s ? stripText(s).toStdString() : "closed");
        EXPECT_TRUE(run(s, QStringLiteral("echo imported-$((6*7))"), QStringLiteral("imported-42")));
        EXPECT_EQ(signIns(first) - before[0], c.first);
        EXPECT_EQ(signIns(middle) - before[1], c.middle);
        EXPECT_EQ(signIns(sshd) - before[2], c.last);
        QTest::mouseClick(s->findChild<QToolButton*>(QStringLiteral("backButton")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return s.isNull(); }));
    }
    EXPECT_TRUE(w->prompts.asked.empty());
}

TEST_F(LiveScreen, StopThenAlwaysConnectedOffAndOnResumesTheBackoff) {
    const Host opened = host(passwordIdentity(sshd.password()), true);
    TerminalScreen* s = w->open(opened, liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    sshd.stop();
    dropFromServer(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kReconnecting));
    expectRetryAfter(s, 2);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(s->countdown(), 4);

    pressStripButton(s); // "Stop"
    EXPECT_EQ(s->status(), TerminalScreen::kClosed);
    EXPECT_EQ(s->countdown(), 0);
    EXPECT_EQ(pillText(s), QStringLiteral("Disconnected"));
    EXPECT_EQ(stripText(s), QStringLiteral("Connection refused by the host."));
    EXPECT_EQ(stripButton(s), QStringLiteral("Reconnect"));
    EXPECT_EQ(w->timers.active(), 0);

    chooseFromMenu(s, QStringLiteral("always"));
    EXPECT_FALSE(s->alwaysConnected());
    EXPECT_EQ(s->status(), TerminalScreen::kClosed);
    ASSERT_TRUE(waitUntil([&] {
        const QList<Host> hosts = w->controller->hosts();
        return hosts.size() == 1 && !hosts.front().alwaysConnected;
    }));

    chooseFromMenu(s, QStringLiteral("always"));
    EXPECT_EQ(s->status(), TerminalScreen::kReconnecting);
    EXPECT_EQ(s->countdown(), 8);
    EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in 8s…"));
    ASSERT_TRUE(waitUntil([&] {
        const QList<Host> hosts = w->controller->hosts();
        return hosts.size() == 1 && hosts.front().alwaysConnected;
    }));
    EXPECT_EQ(w->controller->hosts().front().id, opened.id);
}

TEST_F(LiveScreen, FloodsAreHeldBackAndCtrlCTakesEffect) {
    TerminalScreen* s = w->open(host(passwordIdentity(sshd.password()), false), liveOptions());
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    type(s, QStringLiteral("yes 'the quick brown fox jumps over the lazy dog 0123456789'"));
    pressEnter(s);
    qint64 mostPending = 0;
    const auto watch = [&] {
        mostPending = std::max(mostPending, s->view()->pendingBytes());
        return mostPending > 0;
    };
    // Until the flood reaches the view (the shell may be slow to start it), then for a
    // while of flooding.
    EXPECT_TRUE(waitUntil(watch, kShellWait));
    waitUntil(
        [&] {
            watch();
            return false;
        },
        1500);
    // The session stops reading while the view has more than its limit waiting.
    EXPECT_LT(mostPending, 8 * 1024 * 1024);
    QTest::keyClick(s->view(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(run(s, QStringLiteral("echo stopped-$((6*7))"), QStringLiteral("stopped-42")));
}

TEST_F(LiveScreen, LockingWhileConnectedClosesTheScreenAndTheSession) {
    // The whole window, so that the lock closes the screens above the vault.
    w.reset();
    QTemporaryDir dir;
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.defaultServerUrl = server->baseUrl();
    options.syncDebounceMs = 3600 * 1000;
    options.autoSyncIntervalMs = 3600 * 1000;
    VelmorApp app(std::make_unique<AppController>(std::move(options)), std::make_unique<PasswordPrompts>());
    app.show();
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
    signIn(app.controller());
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Vault; }));

    Identity identity;
    identity.id = newId();
    identity.label = QStringLiteral("test password");
    identity.type = IdentityType::Password;
    identity.password = sshd.password();
    awaitTask(app.controller().saveIdentity(identity));
    ManualTimers timers;
    TerminalScreen::Options screenOptions;
    screenOptions.createTimer = timers.factory();
    screenOptions.createSession = [this] {
        auto session = createSshSession(knownHosts);
        sessions.push_back(session.get());
        return session;
    };
    Host h = host(identity.id, true);
    QPointer<TerminalScreen> s = new TerminalScreen(app.scope(), h, std::move(screenOptions));
    app.stack().push(s);
    ASSERT_TRUE(waitForStatus(s, TerminalScreen::kConnected)) << stripText(s).toStdString();
    ASSERT_EQ(sessions.size(), 1u);

    app.controller().lock();
    EXPECT_FALSE(s && s->isOpen());
    EXPECT_EQ(app.stack().depth(), 0);
    ASSERT_TRUE(waitUntil([&] { return s.isNull() && sessions.front().isNull(); }));
    EXPECT_EQ(timers.active(), 0);
    EXPECT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Lock);
}
