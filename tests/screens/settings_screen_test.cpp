// The settings screen driven through its widgets: values without a session, the sync
// row and its error row, the version row, the update offer and the erase dialog.
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/action_row.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/spinner.h"
#include "ui/screens/settings_screen.h"
#include "ui/theme/theme.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;

namespace {

// Puts a settings screen over a placeholder first screen in a shown window, with a controller that
// has no session. Tests set controller state through h.access(), call notify() and read the
// widgets at once, so the screen has to update within notify() itself.
struct SettingsFixture {
    SettingsFixture() {
        // The label takes the vault's place as first screen. Depth counts the screens above it, so
        // it is 1 while the settings are open.
        h.stack->setFirstScreen(new QLabel(QStringLiteral("vault")));
        screen = new SettingsScreen(*h.scope);
        h.stack->push(screen);
        // isVisible() is false for a widget in a window that isn't shown, so the visibility checks
        // depend on this.
        h.show();
    }
    // Null when no descendant has both this type and this object name, so renaming a widget in the
    // screen means renaming it here.
    template <typename T = QWidget>
    T* child(const char* name) const {
        return screen->findChild<T*>(QLatin1String(name));
    }

    ScreenHarness h;
    SettingsScreen* screen;
};

} // namespace

TEST(SettingsScreen, AccountRowsWithoutASessionShowDashes) {
    SettingsFixture f;
    for (const char* name : {"emailValue", "serverValue", "deviceValue"})
        EXPECT_EQ(f.child<ElidedLabel>(name)->text(), "—") << name;
}

TEST(SettingsScreen, SyncRowFollowsTheControllerAndTheErrorRowAppearsWithAnError) {
    SettingsFixture f;
    auto* row = f.child<ActionRow>("syncRow");
    auto* errorRow = f.child<ActionRow>("syncErrorRow");
    EXPECT_EQ(row->title(), "Sync now");
    EXPECT_EQ(row->subtitle(), "Not synced yet");
    EXPECT_TRUE(row->isClickable());
    EXPECT_FALSE(errorRow->isVisible());

    // The time is set relative to the manual clock, so real time plays no part. Hours round down:
    // 90 minutes give 1 h.
    f.h.access().lastSyncedAt(f.h.clock.nowLocal().addSecs(-90 * 60)).notify();
    EXPECT_EQ(row->subtitle(), "Last synced 1 h ago");

    // The last sync time is still set, but a running sync takes precedence in the subtitle.
    f.h.access().syncing(true).notify();
    EXPECT_EQ(row->subtitle(), "Syncing…");
    EXPECT_FALSE(row->isClickable());
    EXPECT_TRUE(row->findChild<Spinner*>()->isVisible());

    f.h.access().syncing(false).syncError(QStringLiteral("Sync failed: disk full")).notify();
    EXPECT_TRUE(errorRow->isVisible());
    EXPECT_EQ(errorRow->title(), "Sync failed: disk full");
    EXPECT_EQ(errorRow->subtitle(), "Tap to retry");
    EXPECT_EQ(errorRow->titleLabel()->color(), colors::error);
    EXPECT_TRUE(row->isVisible());
}

TEST(SettingsScreen, VersionRowStates) {
    struct Case {
        const char* name;
        std::optional<QString> updateError, appVersion;
        bool checking;
        QString value;
        QColor color;
    };
    // The value is picked in this order: error, known version, "Checking…", dash. The third case
    // keeps the version during a check, and in the fourth the error hides it.
    const Case cases[] = {
        {"nothing yet", {}, {}, false, "—", colors::onSurface},
        {"first check running", {}, {}, true, "Checking…", colors::onSurface},
        {"version known", {}, "1.4.0", true, "Velmor 1.4.0", colors::onSurface},
        {"failed check", "Could not check for updates.", "1.4.0", false, "Could not check for updates.",
         colors::error},
    };
    // One screen serves all cases. Each case sets all three values, so nothing carries over from
    // the one before.
    SettingsFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.h.access()
            .updateError(c.updateError)
            .appVersion(c.appVersion)
            .checkingForUpdate(c.checking)
            .notify();
        EXPECT_EQ(f.child<ElidedLabel>("versionValue")->text(), c.value);
        EXPECT_EQ(f.child<ElidedLabel>("versionValue")->color(), c.color);
        // The button depends on the check alone: the third case hides it although a version is
        // shown.
        EXPECT_EQ(f.child<QPushButton>("checkButton")->isVisible(), !c.checking);
    }
}

TEST(SettingsScreen, UpdateOfferShowsVersionNotesAndStaysAfterTheBannerIsDismissed) {
    SettingsFixture f;
    EXPECT_FALSE(f.child("updateOffer")->isVisible());
    UpdateInfo release;
    release.version = QStringLiteral("2.0.1");
    release.notes = QStringLiteral("  Faster sync.  \n");
    f.h.access().availableUpdate(release).notify();
    f.h.controller().dismissUpdateBanner();
    EXPECT_TRUE(f.child("updateOffer")->isVisible());
    EXPECT_EQ(f.child<ElidedLabel>("offerTitle")->text(), "Velmor 2.0.1 is available");
    EXPECT_EQ(f.child<ElidedLabel>("offerNotes")->text(), "Faster sync.");
    EXPECT_FALSE(f.child<QPushButton>("installButton")->isEnabled());

    // Notes made of blanks trim to nothing, and the label is then hidden instead of left empty.
    release.notes = QStringLiteral("   ");
    f.h.access().availableUpdate(release).notify();
    EXPECT_FALSE(f.child("offerNotes")->isVisible());
}

TEST(SettingsScreen, EraseAsksFirstAndCancelKeepsEverything) {
    SettingsFixture f;
    f.h.prompts.answers = {false};
    QTest::mouseClick(f.child("wipeRow"), Qt::LeftButton);
    // An ASSERT, because the lines below index asked[0].
    ASSERT_TRUE(test::waitUntil([&] { return !f.h.prompts.asked.empty(); }, 1000));
    EXPECT_EQ(f.h.prompts.asked[0].title, "Erase local vault?");
    EXPECT_EQ(f.h.prompts.asked[0].text,
              "This removes encrypted hosts and keys from this device. Your data stays "
              "available on other devices and on the sync server.");
    EXPECT_EQ(f.h.prompts.asked[0].confirmLabel, "Erase");
    // A refusal gives no event to wait for, so the event loop runs briefly to let a wrong erase
    // show itself.
    test::spin(30);
    EXPECT_EQ(f.h.stack->top(), f.screen);
}

TEST(SettingsScreen, EscapeCloses) {
    SettingsFixture f;
    // The key goes to the window, not to the screen, as it would from a user.
    QTest::keyClick(f.h.window.get(), Qt::Key_Escape);
    EXPECT_EQ(f.h.stack->depth(), 0);
}
