// The screens over a real sign-in: the whole window (VelmorApp) against velmor-server
// on loopback — create an account through the lock screen, add, edit and delete
// hosts, sync with F5, lock from the settings (closing the screens above the vault)
// and erase the device.
#include "app/velmor_app.h"
#include "screen_harness.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "ui/elements/action_row.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/text_field.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/lock_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/screens/vault_screen.h"

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QUuid>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::optionsButtonAt;
using velmor::test::ScriptedPrompts;
using velmor::test::waitUntil;

namespace {

// The account each test creates on its own server fixture. The address is also compared later with
// what the settings and the lock screen show.
const QString kEmail = QStringLiteral("ada@example.com");
const QString kPassword = QStringLiteral("correct horse battery");

// The program's window over a temporary vault folder, pointed at the test server.
class SignedInWindow {
public:
    // Builds a controller on the temporary folder and the manual clock, gives it to VelmorApp
    // together with scripted prompts, then shows and activates the window so that keys and
    // shortcuts reach it. The clock moves only when a test advances it, which lets timestamps be
    // compared exactly.
    explicit SignedInWindow(const QString& serverUrl) {
        test::applyThemeOnce();
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.clock = &clock;
        options.defaultServerUrl = serverUrl;
        auto prompter = std::make_unique<ScriptedPrompts>();
        // The app takes ownership of the prompts below. This plain pointer stays behind so tests
        // can queue answers and read the questions, and it is valid only while the app lives.
        prompts = prompter.get();
        app = std::make_unique<VelmorApp>(std::make_unique<AppController>(std::move(options)),
                                          std::move(prompter));
        app->show();
        app->activateWindow();
        QApplication::setActiveWindow(app.get());
        // A timeout here is not a failure: the test goes on with the window as it is.
        [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(app.get());
    }

    AppController& controller() { return app->controller(); }
    ScreenStack& stack() { return app->stack(); }
    template <typename T>
    T* top() {
        // Null when the top screen is of another type, so callers can use it to check which screen
        // is open.
        return dynamic_cast<T*>(stack().top());
    }

    // Types into the lock screen and presses its main button; true once the vault shows.
    bool signInThroughTheLockScreen(bool create) {
        // Right after the start the lock screen need not be in place yet. The cast below relies on
        // this wait.
        if (!waitUntil([&] { return app->firstScreenKind() == VelmorApp::FirstScreen::Lock; }))
            return false;
        auto* lock = dynamic_cast<LockScreen*>(stack().firstScreen());
        // Toggles only on a mismatch, so the requested mode holds whichever mode the screen opened
        // in.
        if (lock->isCreating() != create)
            lock->toggleMode();
        auto* email = lock->findChild<TextField*>(QStringLiteral("emailField"));
        // After a lock the field already holds the last address, and typing would append to it.
        email->input()->clear();
        QTest::keyClicks(email->input(), kEmail);
        QTest::keyClicks(lock->findChild<TextField*>(QStringLiteral("passwordField"))->input(), kPassword);
        QTest::mouseClick(lock->findChild<PrimaryButton*>(QStringLiteral("submitButton")), Qt::LeftButton);
        // Signing in involves the server, hence the long limit. On a timeout the result is false
        // and the callers print the controller's error.
        return waitUntil([&] { return app->firstScreenKind() == VelmorApp::FirstScreen::Vault; }, 30000);
    }

    // Fills the open host editor and presses Enter in Tags.
    void fillEditorAndSave(const QString& label, const QString& address, const QString& user,
                           const QString& port, const QString& tags) {
        auto* editor = top<HostEditorScreen>();
        // ASSERT_NE needs a function returning void. On failure it leaves only this helper, and
        // the calling test carries on.
        ASSERT_NE(editor, nullptr);
        // Clears first because an editor opened on an existing host already holds its values. Real
        // key events are used, so the input handles the text as it would a user's.
        const auto type = [&](const char* name, const QString& text) {
            QLineEdit* input = editor->findChild<TextField*>(QLatin1String(name))->input();
            input->clear();
            QTest::keyClicks(input, text);
        };
        type("labelField", label);
        type("addressField", address);
        type("usernameField", user);
        type("portField", port);
        type("tagsField", tags);
        // Saving may finish after this returns, so callers wait for the stack depth to drop to 0
        // before they read the hosts.
        QTest::keyClick(editor->findChild<TextField*>(QStringLiteral("tagsField"))->input(), Qt::Key_Return);
    }

    // Members are destroyed in reverse order: the app goes first, while the clock and the folder
    // its controller uses still exist. Keep app last.
    QTemporaryDir dir;
    ManualClock clock{1700000000000};
    ScriptedPrompts* prompts;
    std::unique_ptr<VelmorApp> app;
};

// The index counts visible cards only. An index past the end gives null, because QList::value
// returns a default value instead of failing.
QWidget* visibleCard(VaultScreen* vault, int index) {
    QList<QWidget*> cards;
    for (QWidget* card : vault->findChildren<QWidget*>(QStringLiteral("hostCard")))
        if (card->isVisible())
            cards << card;
    return cards.value(index);
}

void chooseFromCardMenu(QWidget* card, const QString& item) {
    // Let the list lay out the card (it may have been added while another screen was
    // on top) before clicking where its options button is drawn.
    test::spin(50);
    // The click goes to the card itself at the button's position, 29 pixels from the right edge
    // and halfway down: (371, 30) on a card 400 wide and 60 high.
    QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, optionsButtonAt(card));
    // Reached only after mouseClick returns, so the menu has to open without blocking.
    auto* menu = card->findChild<QMenu*>(QStringLiteral("hostMenu"));
    ASSERT_NE(menu, nullptr);
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == item)
            chosen = action;
    ASSERT_NE(chosen, nullptr) << item.toStdString();
    // trigger() runs the action without needing the item's position, but leaves the menu open, so
    // it is closed by hand. The editor is looked up right after an "Edit", so that action has to
    // open it at once.
    chosen->trigger();
    menu->close();
}

} // namespace

TEST(SignedIn, AddEditAndDeleteHostsThroughTheScreens) {
    test::ServerFixture server;
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    SignedInWindow w(server.baseUrl());
    ASSERT_TRUE(w.signInThroughTheLockScreen(true)) << w.controller().error().value_or("").toStdString();
    auto* vault = dynamic_cast<VaultScreen*>(w.stack().firstScreen());
    ASSERT_NE(vault, nullptr);

    // A new host: the label falls back to the trimmed address, the port is trimmed,
    // tags are split, trimmed and kept in order with duplicates.
    QTest::keyClick(w.app.get(), Qt::Key_N, Qt::ControlModifier);
    w.fillEditorAndSave(QString(), QStringLiteral("  web.example.com  "), QStringLiteral("root"),
                        QStringLiteral(" 2222 "), QStringLiteral("web, ,db,,web"));
    // The editor closing is the sign that the save is done.
    ASSERT_TRUE(waitUntil([&] { return w.stack().depth() == 0; }, 10000));
    ASSERT_EQ(w.controller().hosts().size(), 1);
    const Host saved = w.controller().hosts().first();
    EXPECT_EQ(saved.label, "web.example.com");
    EXPECT_EQ(saved.address, "web.example.com");
    EXPECT_EQ(saved.port, 2222);
    // Splitting at the commas gives "web", a blank, "db", an empty part and "web". The blank and
    // empty parts are dropped, while the repeated "web" stays.
    EXPECT_EQ(saved.tags, QStringList({"web", "db", "web"}));
    EXPECT_FALSE(saved.identityId.has_value());
    // The clock has not moved since the window was built, so the match is exact.
    EXPECT_EQ(saved.createdAt, w.clock.nowMillis());
    EXPECT_EQ(saved.updatedAt, saved.createdAt);
    // Text that is not a UUID would parse to a null one, whose version is not Random, so this
    // checks the format too.
    EXPECT_EQ(QUuid(saved.id).version(), QUuid::Random);
    QWidget* card = visibleCard(vault, 0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->accessibleName(), "web.example.com");

    // Editing keeps the id and createdAt.
    w.clock.advance(60000);
    chooseFromCardMenu(card, QStringLiteral("Edit"));
    w.fillEditorAndSave(QStringLiteral("Web"), QStringLiteral("web.example.com"), QStringLiteral("root"),
                        QStringLiteral("22"), QString());
    ASSERT_TRUE(waitUntil([&] { return w.stack().depth() == 0; }, 10000));
    ASSERT_EQ(w.controller().hosts().size(), 1);
    const Host edited = w.controller().hosts().first();
    EXPECT_EQ(edited.id, saved.id);
    EXPECT_EQ(edited.createdAt, saved.createdAt);
    // The clock moved by 60000 ms before the edit. Without that, an unchanged updatedAt would look
    // the same as a renewed one.
    EXPECT_EQ(edited.updatedAt, saved.createdAt + 60000);
    EXPECT_EQ(edited.label, "Web");
    // Empty text has to give no tags at all, not one empty tag, and the three old ones must be
    // gone.
    EXPECT_TRUE(edited.tags.isEmpty());

    // Delete: "no" keeps the host, "yes" removes it.
    w.prompts->answers = {false, true};
    // The card is looked up again for each use, since the list may have replaced it after the
    // edit.
    chooseFromCardMenu(visibleCard(vault, 0), QStringLiteral("Delete"));
    // After a "no" there is no change to wait for, so a fixed pause gives a wrong deletion time to
    // show.
    test::spin(100);
    EXPECT_EQ(w.controller().hosts().size(), 1);
    chooseFromCardMenu(visibleCard(vault, 0), QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return w.controller().hosts().isEmpty(); }, 10000));
    EXPECT_EQ(w.prompts->asked.size(), 2u);
    // The question names the host by its edited label, not by the address it was first saved
    // under.
    EXPECT_EQ(w.prompts->asked[1].text, "Remove Web from every synced device?");
    EXPECT_TRUE(
        waitUntil([&] { return vault->findChild<QWidget*>(QStringLiteral("emptyVault"))->isVisible(); }));
}

TEST(SignedIn, F5SyncsAndLockClosesTheEditorAndSettings) {
    test::ServerFixture server;
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    SignedInWindow w(server.baseUrl());
    ASSERT_TRUE(w.signInThroughTheLockScreen(true)) << w.controller().error().value_or("").toStdString();
    // The first sync must be over before the clock moves. Otherwise it could end at the new time
    // and pass for the one started by F5.
    ASSERT_TRUE(waitUntil(
        [&] { return w.controller().lastSyncedAt().has_value() && !w.controller().syncing(); }, 15000));

    // F5 runs a sync: its end time is the (moved) clock's time.
    w.clock.advance(3600 * 1000);
    QTest::keyClick(w.app.get(), Qt::Key_F5);
    // The clock stands still after the advance, so only a sync that ends after it can match. The
    // earlier sync is an hour behind.
    EXPECT_TRUE(waitUntil(
        [&] { return w.controller().lastSyncedAt() && *w.controller().lastSyncedAt() == w.clock.nowLocal(); },
        15000));

    // Open the editor and the settings above the vault, then lock from the settings.
    QTest::mouseClick(w.stack().firstScreen()->findChild<QPushButton*>(QStringLiteral("newHostButton")),
                      Qt::LeftButton);
    ASSERT_NE(w.top<HostEditorScreen>(), nullptr);
    // Pushed directly, so that two screens are stacked whatever the shortcuts do while the editor
    // is open.
    w.stack().push(new SettingsScreen(w.app->scope()));
    ASSERT_EQ(w.stack().depth(), 2);
    auto* settings = w.top<SettingsScreen>();
    EXPECT_EQ(settings->findChild<QWidget*>(QStringLiteral("emailValue"))->accessibleName(), kEmail);
    QTest::mouseClick(settings->findChild<ActionRow*>(QStringLiteral("lockRow")), Qt::LeftButton);

    // Checked without waiting: the lock has to close both screens and swap the first one within
    // the click. The settings pointer must not be used from here on.
    EXPECT_EQ(w.stack().depth(), 0);
    EXPECT_EQ(w.app->firstScreenKind(), VelmorApp::FirstScreen::Lock);
    auto* lock = dynamic_cast<LockScreen*>(w.stack().firstScreen());
    ASSERT_NE(lock, nullptr);
    // Locking keeps the account on the device, so the screen asks to unlock and has the address
    // filled in. Erasing, tested below, leaves neither.
    EXPECT_FALSE(lock->isCreating());
    EXPECT_EQ(lock->findChild<TextField*>(QStringLiteral("emailField"))->text(), kEmail);

    // The same account unlocks again.
    ASSERT_TRUE(w.signInThroughTheLockScreen(false)) << w.controller().error().value_or("").toStdString();
}

TEST(SignedIn, EraseAsksThenLeavesTheLockScreenInCreateMode) {
    test::ServerFixture server;
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    SignedInWindow w(server.baseUrl());
    ASSERT_TRUE(w.signInThroughTheLockScreen(true)) << w.controller().error().value_or("").toStdString();
    QTest::keyClick(w.app.get(), Qt::Key_Comma, Qt::ControlModifier);
    auto* settings = w.top<SettingsScreen>();
    ASSERT_NE(settings, nullptr);

    w.prompts->answers = {false};
    QTest::mouseClick(settings->findChild<ActionRow*>(QStringLiteral("wipeRow")), Qt::LeftButton);
    test::spin(100);
    EXPECT_TRUE(w.controller().isUnlocked());
    // Comparing pointers shows that the same screen is still open, which also allows settings to
    // be used again below.
    EXPECT_EQ(w.top<SettingsScreen>(), settings);

    w.prompts->answers = {true};
    QTest::mouseClick(settings->findChild<ActionRow*>(QStringLiteral("wipeRow")), Qt::LeftButton);
    // Unlike the lock, the erase is waited for, as it may finish after the click returns.
    ASSERT_TRUE(waitUntil([&] { return w.app->firstScreenKind() == VelmorApp::FirstScreen::Lock; }, 10000));
    EXPECT_EQ(w.stack().depth(), 0);
    auto* lock = dynamic_cast<LockScreen*>(w.stack().firstScreen());
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isCreating());
    EXPECT_EQ(lock->findChild<TextField*>(QStringLiteral("emailField"))->text(), "");
    // No test types a server address, so this is the default URL given to the controller's
    // options, which survives the erase.
    EXPECT_EQ(lock->findChild<TextField*>(QStringLiteral("serverField"))->text(), server.baseUrl());
}
