// The lock screen driven through its widgets: modes, validation on submit, the error
// banner, the busy state, Enter in the password field, show/hide and Tab order.
#include "screen_harness.h"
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
