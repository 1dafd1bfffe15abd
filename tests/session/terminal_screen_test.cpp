// The terminal screen driven by scripted sessions and hand-run timers: what it shows
// for each status, how output reaches the terminal (decoded as a stream, acknowledged
// only as it is parsed), how keys and sizes reach the session, the order of teardown,
// the compact layouts, and the way in from the vault screen.
#include "app/velmor_app.h"
#include "ui/workspace/workspace.h"
#include "session/session.h"
#include "session_harness.h"
#include "support/controller_access.h"
#include "sync/hlc.h"
#include "ui/screens/vault_screen.h"

#include <QToolButton>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;
using ui::TerminalScreen;

namespace {

const QString kIdentityId = QStringLiteral("11111111-2222-4333-8444-555555555555");

Host makeHost(bool alwaysConnected = false) {
    Host h;
    h.id = QStringLiteral("0f2b7c1e-5a7d-4c2e-9b1a-3d4e5f607182");
    h.label = QStringLiteral("web-01");
    h.address = QStringLiteral("10.0.0.5");
    h.port = 2222;
    h.username = QStringLiteral("deploy");
    h.identityId = kIdentityId;
    h.alwaysConnected = alwaysConnected;
    return h;
}

// An unlocked session without a sync server: saves go to the local store only (the
// sync timer is an hour away).
std::unique_ptr<Session> localSession() {
    const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
    return std::make_unique<Session>(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("ada@example.com"),
                                     device, QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                     std::make_shared<HlcClock>(device, std::nullopt));
}

// A controller that counts as unlocked, with one password identity.
class ScriptedScreen : public ::testing::Test {
protected:
    void SetUp() override {
        Identity password;
        password.id = kIdentityId;
        password.label = QStringLiteral("deploy password");
        password.type = IdentityType::Password;
        password.password = QStringLiteral(" s3cret ");
        ControllerTestAccess(*w.controller).session(localSession()).identities({password});
    }

    // Opens the screen and waits for its first attempt to reach the session.
    TerminalScreen* openScreen(bool alwaysConnected = false) {
        TerminalScreen* s = w.open(makeHost(alwaysConnected), w.scriptedOptions());
        EXPECT_TRUE(waitUntil([&] { return !w.records.empty() && w.records.back()->connectCalled; }));
        return s;
    }

    SessionWindow w;
};

} // namespace

TEST(TerminalScreenLooks, StatusLabelsAndColours) {
    struct Case {
        const char* status;
        const char* label;
        QRgb color;
    };
    const Case cases[] = {
        {"connecting", "Connecting", 0xFF4F8CFF},     {"connected", "Connected", 0xFF2BD9B8},
        {"reconnecting", "Reconnecting", 0xFFF6C177}, {"closed", "Disconnected", 0xFF8C9AAB},
        {"error", "Connection failed", 0xFFFF6B6B},   {"something else", "Connecting", 0xFF4F8CFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(TerminalScreen::statusLabel(QString::fromLatin1(c.status)), QString::fromLatin1(c.label));
        EXPECT_EQ(TerminalScreen::statusColor(QString::fromLatin1(c.status)).rgba(), c.color);
    }
}

TEST(TerminalScreenLooks, WhichFailuresAreRetried) {
    const std::pair<const char*, bool> cases[] = {
        {"Authentication failed. Check your username, password or key.", false},
        {"The vault is locked.", false},
        {"Permission denied (publickey)", false},
        {"host_not_allowed", false},
        {"MISSING_CREDENTIALS", false},
        {"device_revoked", false},
        {"Invalid key format", false},
        {"Connection refused by the host.", true},
        {"Connection timed out.", true},
        {"Host key verification failed.", true},
        {"", true},
    };
    for (const auto& [message, retryable] : cases)
        EXPECT_EQ(TerminalScreen::isRetryable(QString::fromLatin1(message)), retryable) << message;
}

TEST(TerminalScreenLooks, TheHostsOwnNameInAFailureDoesNotStopRetries) {
    const QString auth = QStringLiteral("Authentication failed. Check your username, password or key.");
    struct Case {
        QString message;
        QString host;
        bool retryable;
    };
    const Case cases[] = {
        {QStringLiteral("Could not resolve authentication.lan: Name or service not known"),
         QStringLiteral("authentication.lan"), true},
        {QStringLiteral("Invalid host name: Permission Denied"), QStringLiteral(" Permission Denied "), true},
        {QStringLiteral("Could not resolve authentication.lan: Name or service not known"), QString(), false},
        // Words of the failure itself still count, even where the host's name is a part of them.
        {auth, QStringLiteral("auth.lan"), false},
        {auth, QStringLiteral("a"), false},
        {QStringLiteral("Could not resolve vault.lan: the vault is locked"), QStringLiteral("vault.lan"),
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalScreen::isRetryable(c.message, c.host), c.retryable)
            << c.message.toStdString() << " / " << c.host.toStdString();
}

TEST(TerminalScreenLocked, ShowsTheLockedVaultAndNeverRetriesIt) {
    SessionWindow w;
    TerminalScreen* s = w.open(makeHost(), w.scriptedOptions());
    ASSERT_TRUE(waitUntil([&] { return s->status() == TerminalScreen::kError; }));
    EXPECT_EQ(s->message(), QStringLiteral("The vault is locked."));
    EXPECT_EQ(stripText(s), QStringLiteral("The vault is locked."));
    EXPECT_EQ(stripButton(s), QStringLiteral("Reconnect"));
    EXPECT_EQ(footerText(s), QStringLiteral("Connection failed"));
    EXPECT_TRUE(w.records.empty());

    // Switching "Always connected" on keeps the flag although the save fails (locked),
    // without a notice, and schedules nothing for a text that retrying cannot fix.
    chooseFromMenu(s, QStringLiteral("always"));
    spin(50);
    EXPECT_TRUE(s->alwaysConnected());
    EXPECT_EQ(s->status(), TerminalScreen::kError);
    EXPECT_EQ(w.timers.active(), 0);
    EXPECT_FALSE(w.notices->isShowing());
    EXPECT_TRUE(s->findChild<QWidget*>(QStringLiteral("autoBadge"))->isVisible());
}

TEST_F(ScriptedScreen, FirstConnectionShowsTheOverlayUntilOutputArrives) {
    TerminalScreen* s = openScreen();
    const SessionRecord& r = *w.records.back();
    EXPECT_EQ(r.config.target.host, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(r.config.target.port, 2222);
    EXPECT_EQ(r.config.target.username, QStringLiteral("deploy"));
    EXPECT_EQ(r.config.credentials.password, QStringLiteral(" s3cret ")); // as stored, untrimmed
    EXPECT_FALSE(r.config.credentials.privateKey.has_value());
    EXPECT_TRUE(r.manualAcknowledge);
    EXPECT_EQ(pillText(s), QStringLiteral("Connecting"));
    EXPECT_EQ(footerText(s), QStringLiteral("Connecting"));
    EXPECT_TRUE(overlayShown(s));
    EXPECT_EQ(s->findChild<QLabel*>(QStringLiteral("overlayTitle"))->text(),
              QStringLiteral("Connecting to web-01"));
    EXPECT_EQ(s->findChild<QLabel*>(QStringLiteral("overlayEndpoint"))->text(),
              QStringLiteral("deploy@10.0.0.5:2222"));
    EXPECT_TRUE(stripText(s).isEmpty());

    w.lastSession()->open();
    EXPECT_EQ(s->status(), TerminalScreen::kConnected);
    EXPECT_EQ(pillText(s), QStringLiteral("Connected"));
    EXPECT_EQ(footerText(s), QStringLiteral("Encrypted SSH session"));
    EXPECT_TRUE(s->view()->hasFocus());
    w.lastSession()->send("$ ");
    EXPECT_TRUE(s->hasOutput());
    EXPECT_FALSE(overlayShown(s));

    // Later attempts show the earlier output under the strip, never the overlay.
    s->reconnect();
    ASSERT_TRUE(waitUntil([&] { return w.records.size() == 2 && w.records.back()->connectCalled; }));
    EXPECT_EQ(s->status(), TerminalScreen::kConnecting);
    EXPECT_FALSE(overlayShown(s));
    EXPECT_TRUE(screenText(s).startsWith(QStringLiteral("$")));
}

TEST_F(ScriptedScreen, OutputIsDecodedAsAStreamAndAcknowledgedOnlyAsParsed) {
    TerminalScreen* s = openScreen();
    ScriptedSession* session = w.lastSession();
    session->open();
    const SessionRecord& r = *w.records.back();

    // A character split across chunks is joined; a malformed byte shows as U+FFFD.
    session->send("caf\xC3");
    session->send("\xA9 \xE2\x82");
    session->send("\xAC \xFF!\r\n");
    spin(20);
    EXPECT_EQ(QString::fromStdString(s->terminal().lineText(0)), QString::fromUtf8("café € \xEF\xBF\xBD!"));

    // A flood delivered in one turn is acknowledged as the view parses it, not before.
    const qint64 before = r.acknowledged;
    QByteArray line = QByteArray(100, 'x') + "\r\n";
    const QByteArray megabyte = line.repeated((1 << 20) / line.size());
    for (int i = 0; i < 16; ++i)
        session->send(megabyte);
    EXPECT_LT(r.acknowledged - before, 16 * megabyte.size());
    EXPECT_GT(s->view()->pendingBytes(), 0);
    ASSERT_TRUE(waitUntil([&] { return r.acknowledged - before == 16 * megabyte.size(); }, 30000));
    EXPECT_EQ(s->view()->pendingBytes(), 0);
}

TEST_F(ScriptedScreen, KeysReachTheSessionInsideTheKeyEventAndClearScreenStaysLocal) {
    TerminalScreen* s = openScreen();
    w.lastSession()->open();
    const SessionRecord& r = *w.records.back();

    QTest::keyClicks(s->view(), QStringLiteral("ls"));
    EXPECT_EQ(r.written, QByteArray("ls")); // no event-loop turn, no paint in between
    QTest::keyClick(s->view(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(r.written, QByteArray("ls\x03"));
    QTest::keyClick(s->view(), Qt::Key_Up);
    EXPECT_EQ(r.written, QByteArray("ls\x03\x1b[A"));

    w.lastSession()->send("one\r\ntwo\r\nthree");
    spin(20);
    chooseFromMenu(s, QStringLiteral("clear"));
    EXPECT_TRUE(screenText(s).isEmpty());
    EXPECT_EQ(s->terminal().cursorX(), 0);
    EXPECT_EQ(s->terminal().cursorY(), 0);
    EXPECT_EQ(r.written, QByteArray("ls\x03\x1b[A"));
}

TEST_F(ScriptedScreen, ThePtyStartsAtTheTerminalSizeAndFollowsTheView) {
    TerminalScreen* s = openScreen();
    const SessionRecord& r = *w.records.back();
    EXPECT_EQ(r.config.columns, s->terminal().cols());
    EXPECT_EQ(r.config.rows, s->terminal().rows());
    EXPECT_GT(r.config.columns, 1);
    EXPECT_GT(r.config.rows, 1);

    // A size reported while the shell is being opened is sent again once it is open
    // (a real session drops it before then).
    w.window->resize(900, 560);
    ASSERT_TRUE(waitUntil([&] { return s->terminal().rows() != r.config.rows; }));
    const auto opening = std::make_pair(s->terminal().cols(), s->terminal().rows());
    const size_t reported = r.resizes.size();
    w.lastSession()->open();
    ASSERT_EQ(r.resizes.size(), reported + 1);
    EXPECT_EQ(r.resizes.back(), opening);
    const size_t sent = r.resizes.size();

    w.window->resize(1000, 700);
    ASSERT_TRUE(waitUntil([&] { return r.resizes.size() > sent; }));
    EXPECT_EQ(r.resizes.back(), std::make_pair(s->terminal().cols(), s->terminal().rows()));
}

TEST_F(ScriptedScreen, ATornDownSessionCannotReachTheScreen) {
    // The old session's own "closed" (which a real session emits when closed) must not
    // start an automatic reconnect while the manual one is under way.
    TerminalScreen* s = openScreen(true);
    w.lastSession()->open();
    chooseFromMenu(s, QStringLiteral("reconnect"));
    ASSERT_TRUE(waitUntil([&] { return w.records.size() == 2 && w.records.back()->connectCalled; }));
    EXPECT_TRUE(w.records.front()->closed);
    EXPECT_EQ(s->status(), TerminalScreen::kConnecting);
    EXPECT_FALSE(s->reconnectPending());
    EXPECT_EQ(w.timers.active(), 0);
    // Keys now go to the new session only.
    w.lastSession()->open();
    QTest::keyClicks(s->view(), QStringLiteral("x"));
    EXPECT_EQ(w.records.front()->written, QByteArray());
    EXPECT_EQ(w.records.back()->written, QByteArray("x"));
}

TEST_F(ScriptedScreen, TheStripFollowsTheStatusAndReconnectStartsAfresh) {
    TerminalScreen* s = openScreen();
    w.lastSession()->open();
    w.lastSession()->end();
    EXPECT_EQ(s->status(), TerminalScreen::kClosed);
    EXPECT_EQ(stripText(s), QStringLiteral("Session ended."));
    EXPECT_EQ(stripButton(s), QStringLiteral("Reconnect"));
    EXPECT_EQ(pillText(s), QStringLiteral("Disconnected"));
    EXPECT_EQ(footerText(s), QStringLiteral("Disconnected"));
    EXPECT_EQ(w.timers.active(), 0);

    pressStripButton(s);
    ASSERT_TRUE(waitUntil([&] { return w.records.size() == 2 && w.records.back()->connectCalled; }));
    EXPECT_TRUE(stripText(s).isEmpty());
    w.lastSession()->fail(QStringLiteral("Connection refused by the host."));
    ASSERT_TRUE(waitUntil([&] { return s->status() == TerminalScreen::kError; }));
    EXPECT_EQ(stripText(s), QStringLiteral("Connection refused by the host."));
    EXPECT_EQ(stripButton(s), QStringLiteral("Reconnect"));
    EXPECT_EQ(w.timers.active(), 0); // not always connected

    // Switching "Always connected" on now retries the retryable failure, with the
    // countdown in the strip and "Stop" as its button.
    chooseFromMenu(s, QStringLiteral("always"));
    EXPECT_EQ(s->status(), TerminalScreen::kReconnecting);
    EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in 2s…"));
    EXPECT_EQ(stripButton(s), QStringLiteral("Stop"));
    EXPECT_EQ(s->message(), QStringLiteral("Connection refused by the host."));
    w.timers.advance(1s);
    EXPECT_EQ(stripText(s), QStringLiteral("Connection lost. Retrying in 1s…"));
    // Off again: nothing pending, "Disconnected" with the failure text.
    chooseFromMenu(s, QStringLiteral("always"));
    EXPECT_EQ(s->status(), TerminalScreen::kClosed);
    EXPECT_EQ(w.timers.active(), 0);
    EXPECT_EQ(stripText(s), QStringLiteral("Connection refused by the host."));
}

TEST_F(ScriptedScreen, AFailureNamingTheHostIsRetriedWhateverTheHostIsCalled) {
    Host host = makeHost(true);
    host.address = QStringLiteral("authentication.lan");
    TerminalScreen* s = w.open(host, w.scriptedOptions());
    ASSERT_TRUE(waitUntil([&] { return !w.records.empty() && w.records.back()->connectCalled; }));
    w.lastSession()->fail(QStringLiteral("Could not resolve authentication.lan: Name or service not known"));
    ASSERT_TRUE(waitUntil([&] { return s->status() != TerminalScreen::kConnecting; }));
    EXPECT_EQ(s->status(), TerminalScreen::kReconnecting);
    EXPECT_EQ(w.timers.active(), 2); // the reconnect timer and the countdown
}

TEST_F(ScriptedScreen, TheStoredPortReachesTheSessionUnnarrowed) {
    // 2^32 + 22: cut to 32 bits it would be port 22 while the screen shows the stored one.
    Host host = makeHost();
    host.port = (qint64(1) << 32) + 22;
    w.open(host, w.scriptedOptions());
    ASSERT_TRUE(waitUntil([&] { return !w.records.empty() && w.records.back()->connectCalled; }));
    EXPECT_EQ(w.records.back()->config.target.port, (qint64(1) << 32) + 22);
}

TEST_F(ScriptedScreen, NarrowWindowsHideTheLabelAndCompactTheCard) {
    TerminalScreen* s = openScreen(true);
    w.lastSession()->open();
    struct Case {
        int width;
        bool pillLabel;
        bool compact;
    };
    for (const Case c : {Case{1000, true, false}, Case{680, false, false}, Case{560, false, true}}) {
        SCOPED_TRACE(c.width);
        w.window->resize(c.width, 700);
        ASSERT_TRUE(waitUntil([&] { return s->width() == c.width; }));
        spin(20);
        const auto shown = [&](const char* name) {
            return s->findChild<QWidget*>(QLatin1String(name))->isVisible();
        };
        EXPECT_EQ(shown("statusLabel"), c.pillLabel);
        EXPECT_TRUE(shown("statusDot"));
        EXPECT_EQ(shown("trafficLights"), !c.compact);
        EXPECT_EQ(shown("sshCaption"), !c.compact);
        EXPECT_EQ(shown("footerEndpoint"), !c.compact);
        EXPECT_EQ(shown("autoLabel"), !c.compact);
        EXPECT_TRUE(shown("autoBadge"));
        EXPECT_TRUE(shown("tabLabel"));
        EXPECT_EQ(pillText(s), QStringLiteral("Connected"));
    }
}

TEST_F(ScriptedScreen, BackClosesTheScreenAndItsSession) {
    TerminalScreen* opened = openScreen(true);
    QPointer<TerminalScreen> s(opened);
    w.lastSession()->open();
    w.lastSession()->end(); // a reconnect is now pending
    ASSERT_EQ(s->status(), TerminalScreen::kReconnecting);
    QTest::mouseClick(s->findChild<QToolButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(w.stack->depth(), 0);
    EXPECT_EQ(w.timers.active(), 0);
    ASSERT_TRUE(waitUntil([&] { return s.isNull(); }));
    EXPECT_TRUE(w.records.back()->closed);
    w.timers.advance(60s);
    EXPECT_EQ(w.records.size(), 1u);
}

TEST(TerminalScreenFromVault, AHostCardOpensTheTerminal) {
    applyThemeOnce();
    QTemporaryDir dir;
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.defaultServerUrl = QStringLiteral("http://127.0.0.1:9");
    VelmorApp app(std::make_unique<AppController>(std::move(options)), std::make_unique<PasswordPrompts>());
    app.show();
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
    // Port 1 on loopback refuses at once: the attempt ends before any host key is seen.
    Host host = makeHost();
    host.address = QStringLiteral("127.0.0.1");
    host.port = 1;
    host.identityId.reset();
    ControllerTestAccess(app.controller()).session(localSession()).hosts({host}).notify();
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Vault; }));
    QWidget* card = app.stack().firstScreen()->findChild<QWidget*>(QStringLiteral("hostCard"));
    ASSERT_NE(card, nullptr);
    auto* prompts = static_cast<PasswordPrompts*>(&app.scope().prompts);
    prompts->answers.push_back(QStringLiteral("pw"));
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(24, card->height() / 2));
    // In a new tab of the workspace, shown at once; the vault's stack stays as it was.
    ui::Workspace& workspace = app.workspace();
    ASSERT_EQ(workspace.count(), 2);
    EXPECT_EQ(workspace.currentIndex(), 1);
    EXPECT_EQ(app.stack().depth(), 0);
    TerminalScreen* screen = workspace.tab(1)->activePane();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->host(), host);
    ASSERT_TRUE(waitUntil([&] { return screen->status() == TerminalScreen::kError; }, 15000));
    EXPECT_EQ(prompts->asked.size(), 1u);
    EXPECT_EQ(prompts->asked.front().title, QStringLiteral("Password for deploy"));
    EXPECT_EQ(prompts->asked.front().detail, QStringLiteral("deploy@127.0.0.1:1"));
    EXPECT_EQ(stripText(screen), QStringLiteral("Connection refused by the host."));
}
