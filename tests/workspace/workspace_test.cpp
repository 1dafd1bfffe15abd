// The window as a workspace of sessions: the whole window (VelmorApp) signed in against
// velmor-server, every session a real SSH session to a private sshd on loopback, and
// reconnect timers run by hand. Opens, duplicates, switches, reorders, closes and
// reopens tabs; a background tab reconnects on its own; locking and quitting close
// every session; splits resize their ptys; every shortcut, and the keys that must
// still reach the remote program; remembered tabs come back after an unlock and
// nothing secret is written; a host's files open in a tab beside its session, sign in
// over SFTP, and close with the lock; a split shares its host's forwards.
#include "app/velmor_app.h"
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_factory.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/sshd_fixture.h"
#include "terminal/terminal_model.h"
#include "ui/screens/file_browser_screen.h"
#include "ui/screens/forwards_panel.h"
#include "ui/screens/settings_screen.h"
#include "ui/terminal/terminal_view.h"
#include "ui/workspace/pane_tab.h"
#include "ui/workspace/workspace.h"
#include "ui/workspace/workspace_tab_bar.h"

#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QSplitter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <gtest/gtest.h>
#include <map>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;
using ui::PaneTab;
using ui::TerminalScreen;
using ui::Workspace;
using ui::WorkspaceTabBar;
using Direction = PaneTab::Direction;

namespace {

const QString kMasterPassword = QStringLiteral("correct horse battery");

ServerFixture* server = nullptr;

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A mouse event with the buttons held, as a real drag delivers them.
void sendMouse(QWidget* target, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
               Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

void drag(QWidget* target, const QPoint& from, const QPoint& to) {
    sendMouse(target, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    for (int step = 1; step <= 10; ++step)
        sendMouse(target, QEvent::MouseMove, from + (to - from) * step / 10, Qt::NoButton, Qt::LeftButton);
    sendMouse(target, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

class Workspaces : public ::testing::Test {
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
        applyThemeOnce();
        knownHosts = std::make_shared<KnownHosts>(hostsDir.filePath(QStringLiteral("known_hosts")));
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.defaultServerUrl = server->baseUrl();
        options.syncDebounceMs = 3600 * 1000;
        options.autoSyncIntervalMs = 3600 * 1000;
        auto owned = std::make_unique<PasswordPrompts>();
        prompts = owned.get();
        app = std::make_unique<VelmorApp>(std::make_unique<AppController>(std::move(options)), std::move(owned));
        Workspace::Options workspaceOptions;
        workspaceOptions.screenOptions = [this] {
            TerminalScreen::Options screen;
            screen.createTimer = timers.factory();
            screen.createSession = [this] {
                auto session = createSshSession(knownHosts);
                sessions.push_back(session.get());
                return session;
            };
            return screen;
        };
        workspaceOptions.filesOptions = [this] {
            ui::FileBrowserScreen::Options files;
            files.createClient = [this] { return createSftpClient(knownHosts); };
            return files;
        };
        app->workspace().setOptions(std::move(workspaceOptions));
        app->resize(1400, 900);
        app->show();
        app->activateWindow();
        QApplication::setActiveWindow(app.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        ASSERT_TRUE(waitUntil([&] { return app->firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
        email = QStringLiteral("user-%1@example.com").arg(newId());
        awaitTask(app->controller().createAccount(email, kMasterPassword, server->baseUrl()));
        ASSERT_TRUE(waitUntil([&] { return app->firstScreenKind() == VelmorApp::FirstScreen::Vault; }));

        Identity identity;
        identity.id = newId();
        identity.label = QStringLiteral("test password");
        identity.type = IdentityType::Password;
        identity.password = sshd.password();
        awaitTask(app->controller().saveIdentity(identity));
        identityId = identity.id;
    }

    void TearDown() override {
        app.reset();
        spin(50);
    }

    AppController& controller() { return app->controller(); }
    Workspace& ws() { return app->workspace(); }
    WorkspaceTabBar& bar() { return *ws().tabBar(); }

    // A host on the test sshd, saved in the vault (so a restore finds it).
    Host addHost(const QString& label, bool alwaysConnected = false, bool withIdentity = true) {
        Host h;
        h.id = newId();
        h.label = label;
        h.address = sshd.host();
        h.port = sshd.port();
        h.username = sshd.user();
        if (withIdentity)
            h.identityId = identityId;
        h.alwaysConnected = alwaysConnected;
        return awaitTask(controller().saveHost(h));
    }

    // Opens a host the way the vault's Connect does.
    TerminalScreen* open(const Host& host) {
        app->scope().hooks.openTerminal(app->scope(), host);
        return ws().tab(ws().currentIndex())->activePane();
    }

    TerminalScreen* pane(int tab) { return ws().tab(tab)->activePane(); }

    // Waits for the shell, then gives it a plain prompt: a login shell's prompt may set
    // the window title at every prompt, which would stand in for the label.
    static bool connected(TerminalScreen* s) {
        if (!waitUntil([&] { return s && s->status() == TerminalScreen::kConnected; }, kShellWait))
            return false;
        return !answer(s, QStringLiteral("PS1='$ '; printf '\\033]0;\\007'")).isEmpty();
    }

    // What a pane shows, for a failure message.
    static std::string shows(TerminalScreen* s) {
        if (!s)
            return "(pane gone)";
        return (s->status() + QStringLiteral(" | ") + stripText(s) + QStringLiteral(" | ") + screenText(s))
            .toStdString();
    }

    static bool run(TerminalScreen* s, const QString& command, const QString& expected) {
        type(s, command);
        pressEnter(s);
        return waitUntil([&] { return screenText(s).contains(expected); }, kShellWait);
    }

    // Runs `command` and waits until the shell has run it: the line ends by printing a
    // mark the shell computes, new to this call, so neither the typed line nor an earlier
    // answer can stand for it. The line of the screen holding the mark, or nothing when
    // no answer came.
    static QString answer(TerminalScreen* s, const QString& command) {
        static int asked = 0;
        const int n = ++asked;
        type(s, command + QStringLiteral("; echo \"<$((%1))>\"").arg(n));
        pressEnter(s);
        const QString mark = QStringLiteral("<%1>").arg(n);
        QString line;
        waitUntil(
            [&] {
                for (const QString& l : screenText(s).split(QLatin1Char('\n')))
                    if (l.contains(mark)) {
                        line = l;
                        return true;
                    }
                return false;
            },
            kShellWait);
        return line;
    }

    // Asks the pane's shell for its pty size and checks it is the model's. Asked again
    // (a few times at most) when the view was still settling while the shell answered.
    static bool ptyMatches(TerminalScreen* s) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const QString line =
                answer(s, QStringLiteral("clear; printf 'size-%s ' \"$(stty size | tr ' ' x)\""));
            if (line.isEmpty())
                return false;
            if (line.startsWith(
                    QStringLiteral("size-%1x%2 ").arg(s->terminal().rows()).arg(s->terminal().cols())))
                return true;
        }
        return false;
    }

    // A key press where the user's focus is: the current tab's active pane, or the vault.
    void press(int key, Qt::KeyboardModifiers modifiers) {
        QWidget* target = ws().currentIndex() > 0 ? static_cast<QWidget*>(pane(ws().currentIndex())->view())
                                                  : app->stack().top();
        QTest::keyClick(target, Qt::Key(key), modifiers);
    }

    QList<QString> titles() {
        QList<QString> out;
        for (int i = 0; i < ws().count(); ++i)
            out.append(ws().tabTitle(i));
        return out;
    }

    SshdFixture sshd;
    QTemporaryDir dir;
    QTemporaryDir hostsDir;
    std::shared_ptr<KnownHosts> knownHosts;
    ManualTimers timers;
    PasswordPrompts* prompts = nullptr;
    std::unique_ptr<VelmorApp> app;
    std::vector<QPointer<SshSession>> sessions;
    QString email;
    QString identityId;
};

} // namespace

TEST_F(Workspaces, OpensSwitchesReordersClosesAndReopensTabs) {
    const Host alpha = addHost(QStringLiteral("alpha"));
    const Host beta = addHost(QStringLiteral("beta"));
    const Host gamma = addHost(QStringLiteral("gamma"));
    EXPECT_FALSE(bar().isHidden());
    for (const Host& h : {alpha, beta, gamma})
        ASSERT_TRUE(connected(open(h)));
    EXPECT_EQ(ws().currentIndex(), 3);
    EXPECT_EQ(bar().look(3).status, TerminalScreen::statusColor(TerminalScreen::kConnected));
    EXPECT_EQ(bar().look(3).letter, gamma.avatarLetter());

    // A second tab on the same host, from the tab's menu.
    QMenu* menu = ws().buildTabMenu(1);
    for (QAction* action : menu->actions())
        if (action->data() == QStringLiteral("duplicate"))
            action->trigger();
    delete menu;
    ASSERT_EQ(ws().count(), 5);
    EXPECT_EQ(ws().currentIndex(), 4);
    ASSERT_TRUE(connected(pane(4)));
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "alpha", "beta", "gamma", "alpha (2)"}));

    // Switching tears nothing down.
    std::vector<QPointer<SshSession>> before;
    for (int i = 1; i < ws().count(); ++i)
        before.emplace_back(pane(i)->session());
    for (int i : {1, 0, 2, 3})
        ws().setCurrentIndex(i);
    for (int i = 1; i < ws().count(); ++i) {
        EXPECT_EQ(pane(i)->session(), before[size_t(i - 1)].data());
        EXPECT_EQ(pane(i)->status(), TerminalScreen::kConnected);
    }

    // Output and a bell in background tabs mark them; showing the tab clears the mark.
    ws().setCurrentIndex(1);
    pane(2)->session()->write("echo background-$((6*7))\r");
    pane(4)->session()->write("printf '\\a'\r");
    ASSERT_TRUE(waitUntil([&] { return ws().tabUnread(2) && ws().tabBell(4); }, kShellWait));
    EXPECT_TRUE(bar().look(2).unread);
    EXPECT_TRUE(bar().look(4).bell);
    EXPECT_FALSE(ws().tabUnread(1));
    ws().setCurrentIndex(2);
    EXPECT_FALSE(ws().tabUnread(2));
    EXPECT_FALSE(bar().look(2).unread);

    // The title a program sets replaces the label.
    type(pane(2), QStringLiteral("printf '\\033]0;%s\\007' build-$((6*7))"));
    pressEnter(pane(2));
    ASSERT_TRUE(waitUntil([&] { return ws().tabTitle(2) == QStringLiteral("build-42"); }, kShellWait));
    EXPECT_EQ(bar().look(2).title, QStringLiteral("build-42"));

    // Dragging gamma to the front puts it right after the vault, which never moves.
    drag(&bar(), bar().tabRect(3).center(), QPoint(bar().tabRect(1).left() + 4, bar().tabRect(1).center().y()));
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "gamma", "alpha", "build-42", "alpha (2)"}));
    drag(&bar(), bar().tabRect(0).center(), bar().tabRect(3).center());
    EXPECT_EQ(ws().tabTitle(0), QStringLiteral("Vault"));

    // The close button and a middle click close tabs and their sessions.
    QPointer<TerminalScreen> gammaScreen = pane(1);
    QPointer<SshSession> gammaSession = gammaScreen->session();
    QTest::mouseClick(&bar(), Qt::LeftButton, {}, bar().closeRect(1).center());
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "alpha", "build-42", "alpha (2)"}));
    ASSERT_TRUE(waitUntil([&] { return gammaScreen.isNull() && gammaSession.isNull(); }, kShellWait));
    QPointer<SshSession> betaSession = pane(2)->session();
    QTest::mouseClick(&bar(), Qt::MiddleButton, {}, bar().tabRect(2).center());
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "alpha", "alpha (2)"}));
    ASSERT_TRUE(waitUntil([&] { return betaSession.isNull(); }, kShellWait));

    // Reopen the last closed (beta), then the one before (gamma).
    press(Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "alpha", "alpha (2)", "beta"}));
    EXPECT_EQ(ws().currentIndex(), 3);
    ASSERT_TRUE(connected(pane(3)));
    EXPECT_TRUE(ws().reopenLastClosed());
    EXPECT_EQ(ws().tabTitle(4), QStringLiteral("gamma"));

    // Close others keeps only the chosen tab.
    menu = ws().buildTabMenu(3);
    for (QAction* action : menu->actions())
        if (action->data() == QStringLiteral("closeOthers"))
            action->trigger();
    delete menu;
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "beta"}));
    EXPECT_EQ(pane(1)->status(), TerminalScreen::kConnected);
}

TEST_F(Workspaces, ABackgroundAlwaysConnectedSessionReconnectsOnItsOwn) {
    TerminalScreen* alpha = open(addHost(QStringLiteral("alpha"), true));
    ASSERT_TRUE(connected(alpha));
    TerminalScreen* beta = open(addHost(QStringLiteral("beta")));
    ASSERT_TRUE(connected(beta));
    const QPointer<SshSession> betaSession = beta->session();
    ASSERT_EQ(ws().currentIndex(), 2);

    // The server drops alpha while beta is shown.
    alpha->session()->write("kill -9 $PPID\r");
    ASSERT_TRUE(waitUntil([&] { return alpha->status() == TerminalScreen::kReconnecting; }, kShellWait));
    EXPECT_EQ(bar().look(1).status, TerminalScreen::statusColor(TerminalScreen::kReconnecting));
    EXPECT_EQ(alpha->countdown(), 2);
    timers.advance(1s);
    EXPECT_EQ(alpha->countdown(), 1);
    timers.advance(1s);
    ASSERT_TRUE(connected(alpha)) << stripText(alpha).toStdString();
    EXPECT_EQ(bar().look(1).status, TerminalScreen::statusColor(TerminalScreen::kConnected));
    EXPECT_EQ(ws().currentIndex(), 2);
    EXPECT_EQ(beta->session(), betaSession.data());
    EXPECT_EQ(beta->status(), TerminalScreen::kConnected);
    EXPECT_TRUE(run(alpha, QStringLiteral("echo back-$((6*7))"), QStringLiteral("back-42")));
}

TEST_F(Workspaces, LockingClosesEveryTabAndTearsEverySessionDown) {
    QPointer<TerminalScreen> alpha = open(addHost(QStringLiteral("alpha"), true));
    QPointer<TerminalScreen> beta = open(addHost(QStringLiteral("beta")));
    QPointer<TerminalScreen> right = ws().split(Direction::Right);
    for (TerminalScreen* s : {alpha.data(), beta.data(), right.data()})
        ASSERT_TRUE(connected(s));
    ASSERT_EQ(sessions.size(), 3u);
    ASSERT_EQ(ws().sessionCount(), 3);

    controller().lock();
    EXPECT_EQ(ws().count(), 1);
    EXPECT_TRUE(bar().isHidden());
    EXPECT_EQ(app->firstScreenKind(), VelmorApp::FirstScreen::Lock);
    EXPECT_FALSE(alpha && alpha->isOpen());
    ASSERT_TRUE(waitUntil(
        [&] {
            return alpha.isNull() && beta.isNull() && right.isNull() &&
                   std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.isNull(); });
        },
        kShellWait));
    EXPECT_EQ(timers.active(), 0);

    // Reopening is off by default: the next unlock opens no tab.
    EXPECT_FALSE(controller().reopenTabs());
    awaitTask(controller().unlock(email, kMasterPassword, server->baseUrl()));
    ASSERT_TRUE(waitUntil([&] { return app->firstScreenKind() == VelmorApp::FirstScreen::Vault; }));
    spin(200);
    EXPECT_EQ(ws().count(), 1);
    EXPECT_FALSE(ws().reopenLastClosed());
}

TEST_F(Workspaces, SplitsResizeTheirPtysAndGiveSpaceBackWhenClosed) {
    TerminalScreen* first = open(addHost(QStringLiteral("alpha")));
    ASSERT_TRUE(connected(first)) << shows(first);
    const int fullWidth = first->width();
    press(Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
    PaneTab* tab = ws().tab(1);
    ASSERT_EQ(tab->paneCount(), 2);
    TerminalScreen* second = tab->activePane();
    press(Qt::Key_Down, Qt::AltModifier | Qt::ShiftModifier);
    ASSERT_EQ(tab->paneCount(), 3);
    TerminalScreen* third = tab->activePane();
    EXPECT_EQ(tab->panes(), (QList<TerminalScreen*>{first, second, third}));
    for (TerminalScreen* s : {first, second, third}) {
        ASSERT_TRUE(connected(s)) << shows(s);
        EXPECT_TRUE(ptyMatches(s)) << shows(s);
    }
    EXPECT_LT(first->width(), fullWidth * 2 / 3);
    EXPECT_LT(third->height(), first->height() * 2 / 3);
    EXPECT_EQ(second->x(), third->x());

    // Dragging the divider to the left narrows the first pane; both ptys follow.
    auto* splitter = qobject_cast<QSplitter*>(tab->root());
    ASSERT_NE(splitter, nullptr);
    QWidget* handle = splitter->handle(1);
    const int firstCols = first->terminal().cols();
    const int secondCols = second->terminal().cols();
    drag(handle, handle->rect().center(), handle->rect().center() - QPoint(200, 0));
    ASSERT_TRUE(waitUntil([&] { return first->terminal().cols() < firstCols; }));
    EXPECT_GT(second->terminal().cols(), secondCols);
    for (TerminalScreen* s : {first, second, third})
        EXPECT_TRUE(ptyMatches(s)) << shows(s);

    // Closing the bottom pane gives its height to the one above.
    const int secondRows = second->terminal().rows();
    QPointer<TerminalScreen> closing = third;
    third->view()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return tab->activePane() == third; }));
    press(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(tab->paneCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return closing.isNull() && second->terminal().rows() > secondRows; }));
    EXPECT_TRUE(ptyMatches(second)) << shows(second);

    // The back button of a pane closes just that pane.
    QTest::mouseClick(second->findChild<QToolButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    ASSERT_EQ(tab->paneCount(), 1);
    ASSERT_TRUE(waitUntil([&] { return first->width() > fullWidth - 10; }));
    EXPECT_TRUE(ptyMatches(first)) << shows(first);
}

// A host's forwards belong to the host: a split of a session with a local forward
// leaves the port to the first pane and says so plainly (nothing red), the port keeps
// serving, and when the first pane closes the split takes the forward over.
TEST_F(Workspaces, ASplitSharesItsHostsForwardsAndTakesThemOver) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    Host h;
    h.id = newId();
    h.label = QStringLiteral("tunnel");
    h.address = sshd.host();
    h.port = sshd.port();
    h.username = sshd.user();
    h.identityId = identityId;
    // To the sshd itself, whose banner shows the forward carries bytes.
    h.forwards = {PortForward{ForwardKind::Local, QString(), port, sshd.host(), sshd.port(), Json::object()}};
    h = awaitTask(controller().saveHost(h));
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
    const auto panelOf = [](TerminalScreen* s) {
        return s->findChild<ui::ForwardsPanel*>();
    };
    const auto active = [&](TerminalScreen* s) {
        return panelOf(s)->status(0).state == SshForwardStatus::State::Active &&
               !panelOf(s)->servedElsewhere(0);
    };

    QPointer<TerminalScreen> first = open(h);
    ASSERT_TRUE(connected(first));
    ASSERT_TRUE(waitUntil([&] { return active(first); }, kShellWait))
        << panelOf(first)->stateText(0).toStdString();
    EXPECT_TRUE(banner().startsWith("SSH-2.0-"));

    press(Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
    PaneTab* tab = ws().tab(1);
    ASSERT_EQ(tab->paneCount(), 2);
    QPointer<TerminalScreen> second = tab->activePane();
    ASSERT_TRUE(connected(second));
    ui::ForwardsPanel* panel = panelOf(second);
    EXPECT_TRUE(panel->servedElsewhere(0));
    EXPECT_EQ(panel->stateText(0), QStringLiteral("Served by another session"));
    EXPECT_NE(panel->status(0).state, SshForwardStatus::State::Failed);
    EXPECT_TRUE(active(first));
    EXPECT_TRUE(banner().startsWith("SSH-2.0-"));

    // The first pane goes: its listener closes, and the split listens in its place.
    first->view()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return tab->activePane() == first; }));
    press(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(tab->paneCount(), 1);
    ASSERT_TRUE(waitUntil([&] { return active(second); }, kShellWait)) << panel->stateText(0).toStdString();
    EXPECT_EQ(panel->stateText(0), QStringLiteral("Active"));
    EXPECT_TRUE(banner().startsWith("SSH-2.0-"));
    EXPECT_EQ(second->status(), TerminalScreen::kConnected);
}

TEST_F(Workspaces, EveryShortcutAndTheKeysThatStillReachTheRemoteProgram) {
    const Host alpha = addHost(QStringLiteral("alpha"));
    ASSERT_TRUE(connected(open(alpha)));
    ASSERT_TRUE(connected(open(addHost(QStringLiteral("beta")))));
    const auto ctrl = Qt::ControlModifier;
    const auto ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;

    struct Step {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int current;
    };
    const Step switching[] = {
        {"Ctrl+1 vault", Qt::Key_1, ctrl, 0},          {"Ctrl+9 last", Qt::Key_9, ctrl, 2},
        {"Ctrl+2 first session", Qt::Key_2, ctrl, 1},  {"Ctrl+Tab next", Qt::Key_Tab, ctrl, 2},
        {"Ctrl+Tab wraps", Qt::Key_Tab, ctrl, 0},      {"Ctrl+Shift+Tab back", Qt::Key_Backtab, ctrlShift, 2},
        {"Ctrl+PgUp previous", Qt::Key_PageUp, ctrl, 1}, {"Ctrl+PgDn next", Qt::Key_PageDown, ctrl, 2},
        {"Ctrl+5 beyond the tabs", Qt::Key_5, ctrl, 2},
    };
    for (const Step& step : switching) {
        SCOPED_TRACE(step.name);
        press(step.key, step.modifiers);
        EXPECT_EQ(ws().currentIndex(), step.current);
    }

    ws().setCurrentIndex(1);
    press(Qt::Key_D, ctrlShift);
    ASSERT_EQ(ws().count(), 4);
    EXPECT_EQ(ws().currentIndex(), 3);
    EXPECT_EQ(ws().tabTitle(3), QStringLiteral("alpha (2)"));
    ASSERT_TRUE(connected(pane(3)));
    press(Qt::Key_W, ctrlShift);
    EXPECT_EQ(ws().count(), 3);
    press(Qt::Key_T, ctrlShift);
    ASSERT_EQ(ws().count(), 4);
    EXPECT_EQ(ws().tabTitle(3), QStringLiteral("alpha (2)"));
    ASSERT_TRUE(connected(pane(3)));

    // Splits and moving between panes.
    TerminalScreen* left = pane(3);
    press(Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
    TerminalScreen* right = pane(3);
    ASSERT_NE(left, right);
    ASSERT_TRUE(connected(right));
    EXPECT_EQ(ws().tabTitle(3), QStringLiteral("alpha (3)"));
    press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(pane(3), left);
    EXPECT_TRUE(left->view()->hasFocus());
    press(Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(pane(3), right);
    press(Qt::Key_Up, Qt::AltModifier | Qt::ShiftModifier);
    ASSERT_EQ(ws().tab(3)->paneCount(), 3);
    TerminalScreen* top = pane(3);
    ASSERT_TRUE(connected(top));
    EXPECT_EQ(pane(3), top);
    press(Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(pane(3), right);
    press(Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(pane(3), top);

    // Keys the window does not need go to the program: with cat -v reading a raw tty,
    // Ctrl+W, Alt+digit, and Alt+arrows that lead to no pane arrive as their bytes.
    ws().setCurrentIndex(1);
    TerminalScreen* shell = pane(1);
    ASSERT_TRUE(run(shell, QStringLiteral("clear; stty raw -echo; echo raw-$((6*7)); cat -v"),
                    QStringLiteral("raw-42")));
    press(Qt::Key_W, ctrl);
    press(Qt::Key_1, Qt::AltModifier);
    press(Qt::Key_Left, Qt::AltModifier);
    press(Qt::Key_Up, Qt::AltModifier);
    EXPECT_TRUE(waitUntil([&] { return screenText(shell).contains(QStringLiteral("^W^[1^[[1;3D^[[1;3A")); },
                          kShellWait))
        << screenText(shell).toStdString();
    EXPECT_EQ(ws().currentIndex(), 1);
    EXPECT_EQ(ws().count(), 4);
}

// Counts the paint events of the widgets it watches.
class PaintCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints[watched];
        return false;
    }
    QHash<QObject*, int> paints;
};

TEST_F(Workspaces, ShownPaneTakesKeysAndPaintsWhileBackgroundTabsFloodAndTheyCatchUpUnpainted) {
    const Host host = addHost(QStringLiteral("flood"));
    QList<TerminalScreen*> background;
    for (int i = 0; i < 3; ++i) {
        background.append(open(host));
        ASSERT_TRUE(connected(background.back()));
    }
    TerminalScreen* shown = open(host);
    ASSERT_TRUE(connected(shown));
    PaintCounter counter;
    for (TerminalScreen* s : background)
        s->view()->installEventFilter(&counter);
    shown->view()->installEventFilter(&counter);
    std::vector<int64_t> before;
    for (TerminalScreen* s : background) {
        s->session()->write("yes 'background flood 0123456789 the quick brown fox jumps over the lazy dog'\n");
        before.push_back(s->terminal().firstVisibleAbsolute());
    }
    // Until every background tab is well into its flood.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (size_t i = 0; i < before.size(); ++i)
                if (background[int(i)]->terminal().firstVisibleAbsolute() < before[i] + 2000)
                    return false;
            return true;
        },
        60000));

    // Typed keys reach the shell of the shown pane and its answer is shown and painted.
    const int shownPaints = counter.paints.value(shown->view());
    EXPECT_TRUE(run(shown, QStringLiteral("echo typed-$((6*7))"), QStringLiteral("typed-42")));
    EXPECT_TRUE(waitUntil([&] { return counter.paints.value(shown->view()) > shownPaints; }));
    // The floods go on, parsed but never painted.
    std::vector<int64_t> meanwhile;
    for (TerminalScreen* s : background)
        meanwhile.push_back(s->terminal().firstVisibleAbsolute());
    EXPECT_TRUE(waitUntil(
        [&] {
            for (size_t i = 0; i < meanwhile.size(); ++i)
                if (background[int(i)]->terminal().firstVisibleAbsolute() <= meanwhile[i])
                    return false;
            return true;
        },
        kShellWait));
    for (TerminalScreen* s : background)
        EXPECT_EQ(counter.paints.value(s->view()), 0);

    // Interrupted, every background tab parses what it was sent and answers. The
    // interrupt may discard what is typed right after it: asked again until answered.
    for (TerminalScreen* s : background)
        s->session()->write("\x03");
    for (TerminalScreen* s : background) {
        bool answered = false;
        for (int attempt = 0; attempt < 12 && !answered; ++attempt) {
            s->session()->write("echo stopped-$((6*7))\n");
            answered = waitUntil([&] { return screenText(s).contains(QStringLiteral("stopped-42")); }, 10000);
        }
        EXPECT_TRUE(answered) << screenText(s).toStdString();
    }
    for (TerminalScreen* s : background)
        EXPECT_EQ(counter.paints.value(s->view()), 0);
    for (TerminalScreen* s : background)
        s->view()->removeEventFilter(&counter);
    shown->view()->removeEventFilter(&counter);
}

TEST_F(Workspaces, ABackgroundTabAfterAFloodHoldsWhatTheSameBytesParsedAloneGive) {
    // Colours, titles, wrapped lines, cursor moves and erasing, for more lines than the
    // scroll-back holds, in a background tab and in the one shown at the same time.
    const QString flood = QStringLiteral(
        "clear; awk 'BEGIN { for (i = 1; i <= 14000; i++) { printf \"\\033[3%dmline %d of the flood\\033[0m\", i % 8, "
        "i; if (i % 997 == 0) printf \"\\033]0;title %d\\007\", i; if (i % 101 == 0) printf \" %0170d\", i; "
        "if (i % 7 == 0) printf \"xyz\\033[4D\\033[K\"; printf \"\\r\\n\" } }'; echo flood-$((6*7))");
    const Host host = addHost(QStringLiteral("flood"));
    TerminalScreen* hidden = open(host);
    ASSERT_TRUE(connected(hidden));
    TerminalScreen* shown = open(host);
    ASSERT_TRUE(connected(shown));
    ASSERT_FALSE(hidden->view()->isVisible());

    std::map<TerminalScreen*, QByteArray> received;
    for (TerminalScreen* s : {hidden, shown})
        QObject::connect(s->session(), &SshSession::output, s, [&received, s](const QByteArray& chunk) {
            received[s] += chunk;
        });
    for (TerminalScreen* s : {hidden, shown})
        s->session()->write(flood.toUtf8() + '\n');
    for (TerminalScreen* s : {hidden, shown}) {
        // The answer's marker and the prompt after it, all of it parsed.
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = s->terminal().screenText();
                return text.find("flood-42\n$") != std::string::npos && s->view()->pendingBytes() == 0;
            },
            120000))
            << screenText(s).toStdString();
        const terminal::TerminalModel& model = s->terminal();
        terminal::TerminalModel alone(model.cols(), model.rows(), 10000);
        alone.write(std::string_view(received[s].constData(), size_t(received[s].size())));
        EXPECT_EQ(model.title(), alone.title());
        EXPECT_EQ(model.cursorX(), alone.cursorX());
        EXPECT_EQ(model.cursorY(), alone.cursorY());
        ASSERT_EQ(model.historySize(), alone.historySize());
        ASSERT_EQ(model.historySize(), 10000);
        terminal::Row a, b;
        int differing = 0;
        for (int line = 0; line < model.historySize() + model.rows(); ++line) {
            model.lineAt(line, a);
            alone.lineAt(line, b);
            if (a.cells != b.cells || a.wrapped != b.wrapped)
                ++differing;
        }
        EXPECT_EQ(differing, 0) << (s == hidden ? "background tab" : "shown tab");
    }
    EXPECT_FALSE(hidden->view()->isVisible());
}

TEST_F(Workspaces, RemembersTabsAndSplitsAcrossALockWhenTurnedOnAndWritesNothingSecret) {
    // Turned on in Settings.
    app->stack().push(new ui::SettingsScreen(app->scope()));
    auto* toggle = app->stack().top()->findChild<QAbstractButton*>(QStringLiteral("reopenTabsSwitch"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(controller().reopenTabs());
    app->stack().closeAllAboveFirst();

    // A host without an identity: the password typed at the prompt must never be written.
    const QString typed = sshd.password();
    prompts->answers = {typed, typed};
    const Host alpha = addHost(QStringLiteral("alpha"), false, false);
    const Host beta = addHost(QStringLiteral("beta"));
    const Host gamma = addHost(QStringLiteral("gamma"));
    TerminalScreen* a = open(alpha);
    ASSERT_TRUE(connected(a));
    ASSERT_TRUE(run(a, QStringLiteral("echo private-output-$((6*7))"), QStringLiteral("private-output-42")));
    ASSERT_TRUE(connected(open(beta)));
    ASSERT_TRUE(connected(ws().split(Direction::Down, gamma)));
    bar().moveTab(1, 2); // beta's tab first (its new pane, gamma, active), then alpha
    ws().setCurrentIndex(2);
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "gamma", "alpha"}));

    controller().lock();
    ASSERT_EQ(ws().count(), 1);

    // What was written: host ids, order and splits.
    const Json saved = controller().savedWorkspace();
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["current"], 2);
    ASSERT_EQ(saved["tabs"].size(), 2u);
    EXPECT_EQ(saved["tabs"][0]["split"], "down");
    EXPECT_EQ(saved["tabs"][0]["panes"][0], (Json{{"host", beta.id.toStdString()}}));
    EXPECT_EQ(saved["tabs"][0]["panes"][1], (Json{{"host", gamma.id.toStdString()}, {"active", true}}));
    EXPECT_EQ(saved["tabs"][1], (Json{{"host", alpha.id.toStdString()}}));
    QFile file(QDir(dir.path()).filePath(QStringLiteral("vault.db")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    EXPECT_TRUE(written.contains(alpha.id.toUtf8()));
    for (const QString& secret : {typed, QStringLiteral("private-output-42"), QStringLiteral("alpha"),
                                  QStringLiteral("gamma"), sshd.user()})
        EXPECT_FALSE(written.contains(secret.toUtf8())) << secret.toStdString();

    awaitTask(controller().unlock(email, kMasterPassword, server->baseUrl()));
    ASSERT_TRUE(waitUntil([&] { return ws().count() == 3; }, kShellWait));
    // Titles follow each tab's active pane: as before the lock.
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "gamma", "alpha"}));
    EXPECT_EQ(ws().currentIndex(), 2);
    const QList<TerminalScreen*> split = ws().tab(1)->panes();
    ASSERT_EQ(split.size(), 2);
    EXPECT_EQ(split[0]->host().id, beta.id);
    EXPECT_EQ(split[1]->host().id, gamma.id);
    EXPECT_EQ(qobject_cast<QSplitter*>(ws().tab(1)->root())->orientation(), Qt::Vertical);
    // The split's active pane is the one that was active, not its first: it has the
    // keyboard when its tab is shown.
    EXPECT_EQ(ws().tab(1)->activePane(), split[1]);
    ws().setCurrentIndex(1);
    EXPECT_TRUE(waitUntil([&] { return split[1]->view()->hasFocus(); }));
    // Every restored session connects, the background ones too; the prompted password
    // is asked for again.
    for (TerminalScreen* s : {split[0], split[1], pane(2)})
        ASSERT_TRUE(connected(s)) << stripText(s).toStdString();
    EXPECT_EQ(prompts->asked.size(), 2u);

    // Turned off, the remembered tabs are forgotten.
    controller().setReopenTabs(false);
    EXPECT_TRUE(controller().savedWorkspace().is_null());
}

TEST_F(Workspaces, QuittingWithOpenSessionsAsksOnce) {
    QPointer<TerminalScreen> alpha = open(addHost(QStringLiteral("alpha")));
    QPointer<TerminalScreen> beta = open(addHost(QStringLiteral("beta")));
    ASSERT_TRUE(connected(alpha) && connected(beta));

    const bool quitOnClose = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    prompts->confirmAnswers = {false};
    app->close();
    ASSERT_TRUE(waitUntil([&] { return prompts->confirmed.size() == 1; }));
    EXPECT_EQ(prompts->confirmed[0].title, QStringLiteral("Close 2 sessions?"));
    EXPECT_EQ(prompts->confirmed[0].confirmLabel, QStringLiteral("Close"));
    spin(100);
    EXPECT_TRUE(app->isVisible());
    EXPECT_EQ(alpha->status(), TerminalScreen::kConnected);
    EXPECT_EQ(beta->status(), TerminalScreen::kConnected);

    prompts->confirmAnswers = {true};
    app->close();
    ASSERT_TRUE(waitUntil([&] { return !app->isVisible(); }));
    EXPECT_EQ(prompts->confirmed.size(), 2u);
    ASSERT_TRUE(waitUntil(
        [&] {
            return alpha.isNull() && beta.isNull() &&
                   std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.isNull(); });
        },
        kShellWait));
    QApplication::setQuitOnLastWindowClosed(quitOnClose);
}

TEST_F(Workspaces, FilesOpenInATabBesideTheSessionAndCloseWithTheLock) {
    const Host alpha = addHost(QStringLiteral("alpha"));
    TerminalScreen* shell = open(alpha);
    ASSERT_TRUE(connected(shell));
    ASSERT_TRUE(connected(open(addHost(QStringLiteral("beta")))));
    ASSERT_TRUE(run(shell, QStringLiteral("echo probe > files-tab-probe.txt; echo made-$((6*7))"),
                    QStringLiteral("made-42")));

    // The session's shortcut opens the files of its host right of its tab.
    ws().setCurrentIndex(1);
    press(Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(ws().count(), 4);
    EXPECT_EQ(ws().currentIndex(), 2);
    QPointer<ui::FileBrowserScreen> files = ws().filesTab(2);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(titles(), (QList<QString>{"Vault", "alpha", "Files — alpha", "beta"}));
    // Signed in with the host's identity over its own connection; the home folder lists.
    ASSERT_TRUE(waitUntil([&] { return files->shownNames().contains("files-tab-probe.txt"); }, kShellWait));
    EXPECT_EQ(ws().sessionCount(), 2);
    EXPECT_EQ(shell->status(), TerminalScreen::kConnected);

    // The lock closes it with the sessions, without asking.
    controller().lock();
    EXPECT_EQ(ws().count(), 1);
    EXPECT_TRUE(prompts->confirmed.empty());
    ASSERT_TRUE(waitUntil([&] { return files.isNull(); }, kShellWait));
}
