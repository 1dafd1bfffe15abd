// The lock screen driven through its widgets: modes, validation on submit, the error
// banner, the busy state, Enter in the password field, show/hide and Tab order.
#include "app/velmor_app.h"
#include "common/json.h"
#include "screen_harness.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "support/await_task.h"
#include "support/wait.h"
#include "ui/elements/banners.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/text_field.h"
#include "ui/screens/lock_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;
using velmor::test::waitUntil;

namespace {

// A lock screen as the window's first screen.
struct LockFixture {
    explicit LockFixture(bool hasAccount, const QString& email = {},
                         const QString& server = QStringLiteral("https://sync.example.com")) {
        screen = new LockScreen(*h.scope, server, email, hasAccount);
        h.stack->setFirstScreen(screen);
        h.show();
    }
    TextField* field(const char* name) const { return screen->findChild<TextField*>(QLatin1String(name)); }
    PrimaryButton* submit() const {
        return screen->findChild<PrimaryButton*>(QStringLiteral("submitButton"));
    }
    QPushButton* modeButton() const { return screen->findChild<QPushButton*>(QStringLiteral("modeButton")); }
    ErrorBanner* banner() const { return screen->findChild<ErrorBanner*>(QStringLiteral("errorBanner")); }
    QString title() const { return screen->findChild<QLabel*>(QStringLiteral("lockTitle"))->text(); }
    QString subtitle() const {
        return screen->findChild<ElidedLabel*>(QStringLiteral("lockSubtitle"))->text();
    }
    void type(const char* name, const QString& text) const {
        QLineEdit* input = field(name)->input();
        input->clear();
        QTest::keyClicks(input, text);
    }

    ScreenHarness h;
    LockScreen* screen;
};

} // namespace

TEST(LockScreen, CreateAndUnlockModesShowTheirTexts) {
    LockFixture f(false);
    EXPECT_TRUE(f.screen->isCreating());
    EXPECT_EQ(f.title(), "Create your vault");
    EXPECT_EQ(f.subtitle(), "One encrypted vault for every server you manage.");
    EXPECT_EQ(f.field("passwordField")->helpText(), "At least 8 characters. It cannot be recovered.");
    EXPECT_TRUE(f.field("passwordField")->helpVisible());
    EXPECT_EQ(f.submit()->text(), "Create account");
    EXPECT_EQ(f.modeButton()->text(), "I already have an account");
    EXPECT_EQ(f.field("serverField")->text(), "https://sync.example.com");
    EXPECT_EQ(f.field("emailField")->text(), "");
    EXPECT_FALSE(f.banner()->isVisible());
    // With the server prefilled, typing starts in the email field.
    EXPECT_EQ(QApplication::focusWidget(), f.field("emailField")->input());

    QTest::mouseClick(f.modeButton(), Qt::LeftButton);
    EXPECT_FALSE(f.screen->isCreating());
    EXPECT_EQ(f.title(), "Welcome back");
    EXPECT_EQ(f.subtitle(), "Unlock your encrypted vault to sync and connect.");
    EXPECT_FALSE(f.field("passwordField")->helpVisible());
    EXPECT_EQ(f.submit()->text(), "Unlock");
    EXPECT_EQ(f.modeButton()->text(), "New here? Create an account");
}

TEST(LockScreen, AfterALockItOpensInUnlockModeWithTheRememberedValues) {
    LockFixture f(true, QStringLiteral("ada@example.com"), QStringLiteral("https://vault.example.org"));
    EXPECT_FALSE(f.screen->isCreating());
    EXPECT_EQ(f.field("emailField")->text(), "ada@example.com");
    EXPECT_EQ(f.field("serverField")->text(), "https://vault.example.org");
    EXPECT_EQ(QApplication::focusWidget(), f.field("passwordField")->input());
}

TEST(LockScreen, ValidatorsRunOnSubmitOnlyAndStopTheSignIn) {
    struct Case {
        QString server, email, password;
        QString serverError, emailError, passwordError;
    };
    const Case cases[] = {
        {"   ", "", "", "Sync server URL is required", "Email is required", "Use at least 8 characters"},
        {"http://exa mple.com", "ada@example.com", "correct horse", "Enter a valid URL", "", ""},
        {"sync.example.com", "ada.example.com", "correct horse", "", "Enter a valid email", ""},
        {"https://sync.example.com", "  ada@example.com  ", "1234567", "", "", "Use at least 8 characters"},
        {"https://sync.example.com", "  ", "       ", "", "Email is required", "Use at least 8 characters"},
    };
    for (const bool creating : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(("server '" + c.server + "' email '" + c.email + "' password '" + c.password + "'")
                             .toStdString());
            LockFixture f(!creating);
            f.type("serverField", c.server);
            f.type("emailField", c.email);
            f.type("passwordField", c.password);
            // Typing validates nothing.
            EXPECT_EQ(f.field("emailField")->errorText(), "");
            QTest::mouseClick(f.submit(), Qt::LeftButton);
            EXPECT_EQ(f.field("serverField")->errorText(), c.serverError);
            EXPECT_EQ(f.field("emailField")->errorText(), c.emailError);
            EXPECT_EQ(f.field("passwordField")->errorText(), c.passwordError);
            // Nothing reached the controller.
            test::spin(30);
            EXPECT_FALSE(f.h.controller().error().has_value());
            EXPECT_FALSE(f.banner()->isVisible());
            // The help line gives way to the error message.
            EXPECT_FALSE(f.field("passwordField")->helpVisible() && !c.passwordError.isEmpty());
        }
    }
}

TEST(LockScreen, BannerShowsTheSignInErrorBeforeTheStorageError) {
    LockFixture f(false);
    f.h.access().storageError(QStringLiteral("Could not open the local vault: disk full")).notify();
    EXPECT_TRUE(f.banner()->isVisible());
    EXPECT_EQ(f.banner()->text(), "Could not open the local vault: disk full");

    f.h.access().error(QStringLiteral("Incorrect email or master password.")).notify();
    EXPECT_EQ(f.banner()->text(), "Incorrect email or master password.");

    // Switching the mode clears the sign-in error; the storage error stays.
    QTest::mouseClick(f.modeButton(), Qt::LeftButton);
    EXPECT_FALSE(f.h.controller().error().has_value());
    EXPECT_TRUE(f.banner()->isVisible());
    EXPECT_EQ(f.banner()->text(), "Could not open the local vault: disk full");
}

TEST(LockScreen, BusyStateDisablesButtonsAndEnterStartsNothing) {
    LockFixture f(true, QStringLiteral("ada@example.com"), QStringLiteral("http://127.0.0.1:9"));
    f.type("passwordField", QStringLiteral("correct horse"));
    f.h.access().busy(true).notify();

    EXPECT_FALSE(f.submit()->isEnabled());
    EXPECT_TRUE(f.submit()->spinnerVisible());
    EXPECT_EQ(f.submit()->text(), "");
    EXPECT_FALSE(f.modeButton()->isEnabled());
    EXPECT_TRUE(f.field("emailField")->input()->isEnabled());
    EXPECT_FALSE(f.field("emailField")->input()->isReadOnly());

    QTest::keyClick(f.field("passwordField")->input(), Qt::Key_Return);
    test::spin(50);
    EXPECT_FALSE(f.h.controller().error().has_value());

    // Once the run is over, Enter in the password field submits: the sign-in runs and
    // its failure (no server listens there) lands in the banner.
    f.h.access().busy(false).notify();
    EXPECT_FALSE(f.submit()->spinnerVisible());
    EXPECT_EQ(f.submit()->text(), "Unlock");
    f.field("passwordField")->input()->setFocus();
    QTest::keyClick(f.field("passwordField")->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return f.banner()->isVisible(); }, 20000));
    EXPECT_FALSE(f.banner()->text().isEmpty());
    // Typed texts survive the failure.
    EXPECT_EQ(f.field("passwordField")->text(), "correct horse");
    EXPECT_EQ(f.field("emailField")->text(), "ada@example.com");
}

TEST(LockScreen, ShowHideTogglesThePasswordAndSurvivesAModeChange) {
    LockFixture f(false);
    TextField* password = f.field("passwordField");
    EXPECT_EQ(password->input()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->obscureToggle()->toolTip(), "Show password");
    QTest::mouseClick(password->obscureToggle(), Qt::LeftButton);
    EXPECT_EQ(password->input()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->obscureToggle()->toolTip(), "Hide password");
    QTest::mouseClick(f.modeButton(), Qt::LeftButton);
    EXPECT_EQ(password->input()->echoMode(), QLineEdit::Normal);
}

TEST(LockScreen, TabWalksTheFormInOrderAndEnterMovesToTheNextField) {
    LockFixture f(false);
    f.field("serverField")->input()->setFocus();
    const QList<QWidget*> expected = {f.field("emailField")->input(), f.field("passwordField")->input(),
                                      f.field("passwordField")->obscureToggle(), f.submit(), f.modeButton()};
    for (QWidget* next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
    f.field("serverField")->input()->setFocus();
    QTest::keyClick(f.field("serverField")->input(), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), f.field("emailField")->input());
    QTest::keyClick(f.field("emailField")->input(), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), f.field("passwordField")->input());
}

namespace {

// A sync server on loopback that refuses every request with 503 and keeps each
// request's first line, so a test can tell whether a sign-in reached it.
class RefusingServer {
public:
    RefusingServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->canReadLine())
                        return;
                    lines << QString::fromLatin1(socket->readLine()).trimmed();
                    socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    int signInRequests() const {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [](const QString& line) { return line.contains(QLatin1String("/v1/auth/")); }));
    }

    QStringList lines;

private:
    QTcpServer _server;
};

// Writes what an earlier session of ann@example.test on `server` left behind: the
// remembered account and three items, `dirty` of them never synced.
void seedRememberedAccount(const QString& folder, const QString& server, int dirty) {
    LocalStore store(folder);
    store.open();
    store.updateMeta([&](Json& m) {
        m["serverUrl"] = toStd(server);
        m["email"] = "ann@example.test";
        m["hasAccount"] = true;
    });
    for (int i = 0; i < 3; ++i) {
        StoredItem item;
        item.id = QStringLiteral("item-%1").arg(i);
        item.hlc = QStringLiteral("1700000000000-0000%1-d").arg(i);
        item.dirty = i < dirty;
        store.putItem(item);
    }
}

} // namespace

// Signing in to another account erases this device's vault. When that would lose
// changes that never reached the remembered account's server, the screen asks first
// (naming the account and the number of changes), and a "no" sends nothing and
// changes nothing.
TEST(LockScreen, SigningInToAnotherAccountAsksBeforeLosingUnsyncedChanges) {
    const struct {
        const char* name;
        const char* email;
        int dirty;
        std::optional<bool> answer; // none: no question expected
    } cases[] = {
        {"another account, nothing unsynced", "bob@example.test", 0, std::nullopt},
        {"the remembered account, typed differently", " Ann@Example.test", 2, std::nullopt},
        {"another account, unsynced changes, cancelled", "bob@example.test", 2, false},
        {"another account, unsynced changes, confirmed", "bob@example.test", 2, true},
        {"another account, one unsynced change, confirmed", "bob@example.test", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefusingServer server;
        ScreenHarness h;
        seedRememberedAccount(h.dir.path(), server.url(), c.dirty);
        test::awaitTask(h.controller().initialize());
        // The start-up update check goes to the remembered server too; it is not a sign-in.
        ASSERT_TRUE(waitUntil([&] { return !h.controller().checkingForUpdate(); }));
        if (c.answer)
            h.prompts.answers.push_back(*c.answer);
        const QList<StoredItem> itemsBefore = [&] {
            LocalStore peek(h.dir.path());
            peek.open();
            return peek.allItems();
        }();

        auto* screen = new LockScreen(*h.scope, h.controller().serverUrl(), h.controller().email(), true);
        h.stack->setFirstScreen(screen);
        h.show();
        QLineEdit* email = screen->findChild<TextField*>(QStringLiteral("emailField"))->input();
        email->clear();
        QTest::keyClicks(email, QString::fromUtf8(c.email));
        QTest::keyClicks(screen->findChild<TextField*>(QStringLiteral("passwordField"))->input(),
                         QStringLiteral("correct horse"));
        QTest::mouseClick(screen->findChild<PrimaryButton*>(QStringLiteral("submitButton")), Qt::LeftButton);

        if (c.answer) {
            ASSERT_EQ(h.prompts.asked.size(), 1u);
            const ui::ConfirmRequest& asked = h.prompts.asked[0];
            EXPECT_EQ(asked.title, "Sign in to another account?");
            const QString changes = c.dirty == 1 ? QStringLiteral("1 unsynced change")
                                                 : QStringLiteral("%1 unsynced changes").arg(c.dirty);
            EXPECT_TRUE(asked.text.contains(changes + QStringLiteral(" of ann@example.test on ") + server.url()))
                << asked.text.toStdString();
            EXPECT_EQ(asked.confirmLabel, "Erase and sign in");
            EXPECT_EQ(asked.cancelLabel, "Cancel");
        } else {
            EXPECT_TRUE(h.prompts.asked.empty());
        }
        if (c.answer == false) {
            test::spin(300);
            EXPECT_EQ(server.signInRequests(), 0) << server.lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_FALSE(h.controller().busy());
            EXPECT_FALSE(h.controller().error().has_value());
            EXPECT_EQ(h.controller().email(), "ann@example.test");
            EXPECT_EQ(h.controller().unsyncedChangesLostBySignIn(QStringLiteral("bob@example.test"), server.url()),
                      c.dirty);
            h.controller().dispose();
            LocalStore peek(h.dir.path());
            peek.open();
            EXPECT_EQ(peek.allItems(), itemsBefore);
            EXPECT_EQ(peek.readMeta()["email"], "ann@example.test");
        } else {
            // The sign-in went out (and the refusing server failed it).
            ASSERT_TRUE(waitUntil([&] { return server.signInRequests() > 0 && !h.controller().busy(); }, 20000));
            EXPECT_TRUE(h.controller().error().has_value());
        }
    }
}

// When the window opens, and whenever the vault locks, the keyboard is already in the
// first field left to fill in: the email when creating an account with the server
// filled in, the password when unlocking a remembered account.
TEST(LockScreen, TheWindowOpensWithTheFirstEmptyFieldFocused) {
    const struct {
        const char* name;
        bool remembered;
        bool afterLock;
        const char* focused;
    } cases[] = {
        {"create mode", false, false, "emailField"},
        {"unlock mode", true, false, "passwordField"},
        {"after a lock", true, true, "passwordField"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::applyThemeOnce();
        QTemporaryDir dir;
        const QString server = QStringLiteral("http://127.0.0.1:9");
        if (c.remembered)
            seedRememberedAccount(dir.path(), server, 0);
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.defaultServerUrl = server;
        VelmorApp app(std::make_unique<AppController>(std::move(options)),
                      std::make_unique<test::ScriptedPrompts>());
        app.show();
        app.activateWindow();
        QApplication::setActiveWindow(&app);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
        ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
        if (c.afterLock) {
            const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
            ControllerTestAccess(app.controller())
                .session(std::make_unique<Session>(server, QStringLiteral("ann@example.test"), device,
                                                   QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                                   std::make_shared<HlcClock>(device, std::nullopt)))
                .notify();
            ASSERT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Vault);
            test::spin(50);
            app.controller().lock();
            ASSERT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Lock);
        }
        auto* lock = dynamic_cast<LockScreen*>(app.stack().firstScreen());
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->isCreating(), !c.remembered);
        QWidget* expected = lock->findChild<TextField*>(QLatin1String(c.focused))->input();
        EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == expected; }, 1000))
            << "focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                           : std::string("nothing"));
        // Typing goes there at once.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
        EXPECT_TRUE(qobject_cast<QLineEdit*>(expected)->text().endsWith(QLatin1Char('x')));
    }
}
