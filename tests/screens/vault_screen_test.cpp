// The vault screen driven through its widgets: the sync bar's texts and colours, host
// cards, the empty state, the identities count, the update banner, the card menu and
// the delete confirmation.
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/banners.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/screens/vault_screen.h"
#include "ui/theme/theme.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::optionsButtonAt;
using velmor::test::ScreenHarness;

namespace {

Host makeHost(const QString& label, QStringList tags = {}, bool alwaysConnected = false) {
    Host h;
    h.id = QStringLiteral("id-") + label;
    h.label = label;
    h.address = label.toLower() + QStringLiteral(".example.com");
    h.port = 22;
    h.username = QStringLiteral("deploy");
    h.tags = std::move(tags);
    h.alwaysConnected = alwaysConnected;
    return h;
}

Identity makeIdentity(const QString& label, IdentityType type) {
    Identity i;
    i.id = QStringLiteral("identity-") + label;
    i.label = label;
    i.type = type;
    return i;
}

struct VaultFixture {
    VaultFixture() {
        screen = new VaultScreen(*h.scope);
        h.stack->setFirstScreen(screen);
        h.show();
    }
    template <typename T = QWidget>
    T* child(const char* name) const {
        return screen->findChild<T*>(QLatin1String(name));
    }
    QString syncText() const { return child<ElidedLabel>("syncText")->text(); }
    QList<QWidget*> cards() const {
        QList<QWidget*> shown;
        for (QWidget* card : screen->findChildren<QWidget*>(QStringLiteral("hostCard")))
            if (card->isVisible())
                shown << card;
        return shown;
    }

    ScreenHarness h;
    VaultScreen* screen;
};

} // namespace

TEST(VaultScreen, SyncBarTextsAndColoursFollowTheController) {
    struct Case {
        const char* name;
        bool syncing;
        std::optional<QString> error;
        std::optional<qint64> syncedSecondsAgo;
        QString text;
        QColor textColor, dotColor;
        bool retry;
    };
    const QString failure = QStringLiteral("Cannot reach the sync server. Check the server URL.");
    const Case cases[] = {
        {"never synced",
         false,
         {},
         {},
         "Connected · waiting for first sync",
         colors::muted,
         colors::secondary,
         false},
        {"30 s", false, {}, 30, "All changes synced · just now", colors::muted, colors::secondary, false},
        {"50 s", false, {}, 50, "All changes synced · 0 min ago", colors::muted, colors::secondary, false},
        {"90 min",
         false,
         {},
         90 * 60,
         "All changes synced · 1 h ago",
         colors::muted,
         colors::secondary,
         false},
        {"30 h",
         false,
         {},
         30 * 3600,
         "All changes synced · 1 d ago",
         colors::muted,
         colors::secondary,
         false},
        {"clock set back",
         false,
         {},
         -600,
         "All changes synced · just now",
         colors::muted,
         colors::secondary,
         false},
        {"syncing", true, {}, 30, "Syncing changes…", colors::muted, colors::primary, false},
        {"error", false, failure, 30, failure, colors::error, colors::error, true},
        {"syncing over an old error", true, failure, 30, "Syncing changes…", colors::error, colors::error,
         true},
    };
    VaultFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QDateTime> synced;
        if (c.syncedSecondsAgo)
            synced = f.h.clock.nowLocal().addSecs(-*c.syncedSecondsAgo);
        f.h.access().syncing(c.syncing).syncError(c.error).lastSyncedAt(synced).notify();
        EXPECT_EQ(f.syncText(), c.text);
        EXPECT_EQ(f.child<ElidedLabel>("syncText")->color(), c.textColor);
        EXPECT_EQ(f.child("syncDot")->property("color").value<QColor>(), c.dotColor);
        EXPECT_EQ(f.child<QPushButton>("retryButton")->isVisible(), c.retry);
        EXPECT_EQ(f.child<IconButton>("syncButton")->isEnabled(), !c.syncing);
        EXPECT_EQ(f.child<IconButton>("syncButton")->spinnerVisible(), c.syncing);
    }
}

TEST(VaultScreen, HostCardsShowLabelEndpointAndAtMostThreeTags) {
    VaultFixture f;
    f.h.access()
        .hosts({makeHost("Alpha", {"prod", "eu", "web", "db", "cache"}, true), makeHost("Beta")})
        .notify();
    ASSERT_EQ(f.cards().size(), 2);
    EXPECT_TRUE(f.child("emptyVault")->isHidden());
    EXPECT_EQ(f.child<QLabel>("hostCount")->text(), "2");
    EXPECT_EQ(f.cards()[0]->accessibleName(), "Alpha");
    EXPECT_EQ(f.cards()[0]->accessibleDescription(), "deploy@alpha.example.com:22 · prod, eu, web");
    EXPECT_EQ(f.cards()[1]->accessibleName(), "Beta");
    EXPECT_EQ(f.cards()[1]->accessibleDescription(), "deploy@beta.example.com:22");

    // A later notification with one host fewer drops its card; the other is kept.
    QWidget* first = f.cards()[0];
    f.h.access().hosts({makeHost("Alpha", {"prod", "eu", "web", "db", "cache"}, true)}).notify();
    ASSERT_EQ(f.cards().size(), 1);
    EXPECT_EQ(f.cards()[0], first);
}

TEST(VaultScreen, AccentColourDependsOnlyOnTheLabel) {
    const QList<QColor> accents = {colors::primary, colors::secondary, colors::violet, colors::orange};
    QSet<QRgb> seen;
    for (const QString label : {"web", "db", "cache", "build", "bastion", "mail", "backup", ""}) {
        EXPECT_EQ(hostAccent(label), hostAccent(QString(label)));
        EXPECT_TRUE(accents.contains(hostAccent(label))) << label.toStdString();
        seen.insert(hostAccent(label).rgb());
    }
    EXPECT_GT(seen.size(), 1);
}

TEST(VaultScreen, EmptyVaultAndIdentitiesCount) {
    VaultFixture f;
    EXPECT_TRUE(f.child("emptyVault")->isVisible());
    EXPECT_TRUE(f.cards().isEmpty());
    EXPECT_TRUE(f.child("identitiesCard")->isVisible());
    EXPECT_EQ(f.child<QLabel>("identityCount")->text(), "0 saved");
    f.h.access().identities({makeIdentity("prod", IdentityType::Key)}).notify();
    EXPECT_EQ(f.child<QLabel>("identityCount")->text(), "1 saved");
    f.h.access()
        .identities({makeIdentity("prod", IdentityType::Key), makeIdentity("db", IdentityType::Password)})
        .notify();
    EXPECT_EQ(f.child<QLabel>("identityCount")->text(), "2 saved");

    // "Add a host" and the floating button both open a new-host editor.
    QTest::mouseClick(f.child<QPushButton>("addHostButton"), Qt::LeftButton);
    ASSERT_EQ(f.h.stack->depth(), 1);
    auto* editor = dynamic_cast<HostEditorScreen*>(f.h.stack->top());
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->isEditing());
}

TEST(VaultScreen, UpdateBannerOffersTheReleaseAndDismisses) {
    VaultFixture f;
    EXPECT_EQ(f.screen->findChild<UpdateBanner*>(), nullptr);
    UpdateInfo release;
    release.version = QStringLiteral("2.4.0");
    release.url = QUrl(QStringLiteral("https://sync.example.com/downloads/velmor-2.4.0.exe"));
    f.h.access().availableUpdate(release).notify();
    auto* banner = f.screen->findChild<UpdateBanner*>();
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), "Velmor 2.4.0 is available");
    EXPECT_EQ(banner->dismissButton()->toolTip(), "Dismiss");
    // No installer in the program: Install is offered but disabled.
    EXPECT_FALSE(banner->installButton()->isEnabled());

    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    EXPECT_TRUE(f.h.controller().updateBannerDismissed());
    QPointer<UpdateBanner> gone(banner);
    test::waitUntil([&] { return gone.isNull(); }, 1000);
    EXPECT_TRUE(gone.isNull());
}

TEST(VaultScreen, InstallCallsTheInstallerHookWithTheRelease) {
    ScreenHarness h;
    std::optional<UpdateInfo> asked;
    h.scope->hooks.installUpdate = [&](QWidget*, const UpdateInfo& release) {
        asked = release;
    };
    auto* screen = new VaultScreen(*h.scope);
    h.stack->setFirstScreen(screen);
    h.show();
    UpdateInfo release;
    release.version = QStringLiteral("2.4.0");
    h.access().availableUpdate(release).notify();
    auto* banner = screen->findChild<UpdateBanner*>();
    ASSERT_NE(banner, nullptr);
    ASSERT_TRUE(banner->installButton()->isEnabled());
    QTest::mouseClick(banner->installButton(), Qt::LeftButton);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->version, "2.4.0");
}

// A release republished under the same version (its URL moved, a checksum or a
// signature added, new notes) replaces the one the banner offers: Install acts on the
// latest description, not on the one the banner was first built for.
TEST(VaultScreen, InstallActsOnTheLatestDescriptionOfTheSameVersion) {
    UpdateInfo first;
    first.version = QStringLiteral("2.4.0");
    first.url = QUrl(QStringLiteral("https://sync.example.com/downloads/a/velmor-2.4.0.exe"));
    struct Case {
        const char* what;
        std::function<void(UpdateInfo&)> republish;
    } cases[] = {
        {"another URL",
         [](UpdateInfo& r) {
             r.url = QUrl(QStringLiteral("https://sync.example.com/downloads/b/velmor-2.4.0.exe"));
         }},
        {"a checksum added",
         [](UpdateInfo& r) {
             r.sha256 = QString(64, QLatin1Char('a'));
         }},
        {"a signature added",
         [](UpdateInfo& r) {
             r.signature = QStringLiteral("c2lnbmF0dXJl");
         }},
        {"new notes",
         [](UpdateInfo& r) {
             r.notes = QStringLiteral("Fixed the download link.");
         }},
    };
    for (const Case& c : cases) {
        ScreenHarness h;
        std::optional<UpdateInfo> asked;
        h.scope->hooks.installUpdate = [&](QWidget*, const UpdateInfo& release) {
            asked = release;
        };
        auto* screen = new VaultScreen(*h.scope);
        h.stack->setFirstScreen(screen);
        h.show();
        h.access().availableUpdate(first).notify();
        UpdateInfo second = first;
        c.republish(second);
        h.access().availableUpdate(second).notify();

        QList<UpdateBanner*> banners;
        for (UpdateBanner* banner : screen->findChildren<UpdateBanner*>())
            if (banner->isVisible())
                banners << banner;
        ASSERT_EQ(banners.size(), 1) << c.what;
        EXPECT_EQ(banners[0]->text(), "Velmor 2.4.0 is available") << c.what;
        QTest::mouseClick(banners[0]->installButton(), Qt::LeftButton);
        ASSERT_TRUE(asked.has_value()) << c.what;
        EXPECT_TRUE(*asked == second) << c.what << ": installs " << asked->url.toString().toStdString();
    }
}

TEST(VaultScreen, DeleteAsksFirstAndCancelKeepsTheHost) {
    VaultFixture f;
    f.h.access().hosts({makeHost("Alpha")}).notify();
    f.h.prompts.answers = {false};
    QWidget* card = f.cards().value(0);
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, optionsButtonAt(card));
    auto* menu = card->findChild<QMenu*>(QStringLiteral("hostMenu"));
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text() + QLatin1Char('=') + action->data().toString();
    EXPECT_EQ(items, QStringList({"Edit=edit", "Delete=delete"}));
    menu->actions().at(1)->trigger();
    menu->close();

    ASSERT_TRUE(test::waitUntil([&] { return !f.h.prompts.asked.empty(); }, 1000));
    EXPECT_EQ(f.h.prompts.asked[0].title, "Delete host?");
    EXPECT_EQ(f.h.prompts.asked[0].text, "Remove Alpha from every synced device?");
    EXPECT_EQ(f.h.prompts.asked[0].confirmLabel, "Delete");
    EXPECT_EQ(f.h.prompts.asked[0].cancelLabel, "Cancel");
    test::spin(30);
    EXPECT_EQ(f.h.controller().hosts().size(), 1);
    EXPECT_EQ(f.cards().size(), 1);
}

TEST(VaultScreen, EditOpensTheEditorAndSettingsButtonOpensSettings) {
    VaultFixture f;
    f.h.access().hosts({makeHost("Alpha", {"web"})}).notify();
    QWidget* card = f.cards().value(0);
    ASSERT_NE(card, nullptr);
    // The keyboard reaches the same menu.
    QTest::keyClick(card, Qt::Key_Menu);
    auto* menu = card->findChild<QMenu*>(QStringLiteral("hostMenu"));
    ASSERT_NE(menu, nullptr);
    menu->actions().at(0)->trigger();
    menu->close();
    auto* editor = dynamic_cast<HostEditorScreen*>(f.h.stack->top());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isEditing());
    f.h.stack->closeAllAboveFirst();

    QTest::mouseClick(f.child<QToolButton>("settingsButton"), Qt::LeftButton);
    EXPECT_NE(dynamic_cast<SettingsScreen*>(f.h.stack->top()), nullptr);
}

TEST(VaultScreen, KeyboardOpensTheEditorOnlyWhileTheScreenIsOnTop) {
    VaultFixture f;
    QTest::keyClick(f.h.window.get(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(f.h.stack->depth(), 1);
    // The editor is on top: the vault's shortcut no longer fires, Escape closes it.
    QTest::keyClick(f.h.window.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(f.h.stack->depth(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(f.h.stack->depth(), 0);
}

TEST(VaultScreen, CardConnectsThroughTheTerminalHook) {
    ScreenHarness h;
    QStringList opened;
    h.scope->hooks.openTerminal = [&](AppScope&, const Host& host) {
        opened << host.label;
    };
    auto* screen = new VaultScreen(*h.scope);
    h.stack->setFirstScreen(screen);
    h.show();
    h.access().hosts({makeHost("Alpha"), makeHost("Beta")}).notify();
    QList<QWidget*> cards = screen->findChildren<QWidget*>(QStringLiteral("hostCard"));
    ASSERT_EQ(cards.size(), 2);
    // Anywhere on the card but the options button connects; so do Enter and the
    // Connect button (left of the options button).
    QTest::mouseClick(cards[0], Qt::LeftButton, Qt::NoModifier, QPoint(cards[0]->width() / 2, 10));
    cards[1]->setFocus();
    QTest::keyClick(cards[1], Qt::Key_Return);
    QTest::mouseClick(cards[1], Qt::LeftButton, Qt::NoModifier, optionsButtonAt(cards[1]) - QPoint(40, 0));
    EXPECT_EQ(opened, QStringList({"Alpha", "Beta", "Beta"}));
    // The options button only opens the menu.
    QTest::mouseClick(cards[0], Qt::LeftButton, Qt::NoModifier, optionsButtonAt(cards[0]));
    EXPECT_EQ(opened.size(), 3);
    EXPECT_NE(cards[0]->findChild<QMenu*>(QStringLiteral("hostMenu")), nullptr);
}
