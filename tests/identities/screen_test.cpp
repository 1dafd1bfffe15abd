// The identities screen and the key dialogs driven through their widgets in a
// signed-in vault: the rows of every kind and the empty state, the row menu and its
// actions, the generated-key round trip, the export dialog's masking and copies, and the
// ways in from the vault screen and the host editor.
#include "app/velmor_app.h"
#include "identities_harness.h"
#include "ssh/ssh_key_generator.h"
#include "ui/elements/action_row.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/floating_action_button.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_field.h"
#include "ui/elements/title_bar.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/key_dialogs.h"
#include "ui/screens/vault_screen.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

using namespace velmor;
using namespace velmor::ui;
using namespace velmor::test;

namespace {

// The first of this platform's marks of a secret on the clipboard.
ClipboardHint secretMarker() {
    return sensitiveClipboardHints(currentClipboardPlatform()).value(0);
}

} // namespace
using namespace std::chrono_literals;

namespace {

Identity makeIdentity(const QString& label, IdentityType type) {
    Identity i;
    i.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    i.label = label;
    i.type = type;
    return i;
}

Identity keyIdentity(
    const QString& label, const std::optional<QString>& publicKey,
    const QString& privateKey = QStringLiteral("-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----")) {
    Identity i = makeIdentity(label, IdentityType::Key);
    i.privateKeyPem = privateKey;
    i.publicKey = publicKey;
    return i;
}

QList<QWidget*> tiles(QWidget* screen) {
    QList<QWidget*> shown;
    for (QWidget* tile : screen->findChildren<QWidget*>(QStringLiteral("identityTile")))
        if (tile->isVisible())
            shown << tile;
    return shown;
}

QWidget* tileFor(QWidget* screen, const QString& label) {
    for (QWidget* tile : tiles(screen))
        if (tile->accessibleName() == label)
            return tile;
    return nullptr;
}

ElidedLabel* subtitleOf(QWidget* tile) {
    return tile->findChild<ElidedLabel*>(QStringLiteral("identitySubtitle"));
}

// Opens the row's menu; its entries' texts.
QMenu* openMenu(QWidget* tile) {
    QTest::mouseClick(tile->findChild<IconButton*>(QStringLiteral("optionsButton")), Qt::LeftButton);
    QMenu* menu = nullptr;
    waitUntil([&] {
        for (QMenu* m : tile->findChildren<QMenu*>(QStringLiteral("identityMenu")))
            if (m->isVisible())
                menu = m;
        return menu != nullptr;
    });
    return menu;
}

QStringList entries(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    return texts;
}

void choose(QWidget* tile, const QString& entry) {
    QMenu* menu = openMenu(tile);
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions())
        if (action->text() == entry) {
            menu->close();
            action->trigger();
            return;
        }
    FAIL() << "no menu entry " << entry.toStdString();
}

const QMimeData* clipboardData() {
    return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

using ScreenTest = IdentitiesTest;

TEST_F(ScreenTest, ListShowsEveryKindOfRowAndTheEmptyState) {
    IdentitiesScreen* screen = w->openScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->findChild<TitleBar*>()->title(), "Identities & keys");
    EXPECT_EQ(screen->findChild<IconButton*>(QStringLiteral("generateKeyButton"))->toolTip(),
              "Generate SSH key");
    EXPECT_EQ(screen->findChild<FloatingActionButton*>()->text(), "New identity");
    QWidget* empty = screen->findChild<QWidget*>(QStringLiteral("emptyIdentities"));
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("emptyHeading"))->text(), "No saved identities");
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("emptyText"))->text(),
              "Save passwords or SSH private keys once and reuse them across hosts.");
    EXPECT_EQ(empty->findChild<QPushButton*>(QStringLiteral("emptyGenerateButton"))->text(),
              "Generate SSH key");

    const QString blob =
        QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
    struct Row {
        Identity identity;
        QString subtitle;
        bool usable;
    };
    Identity savedPassword = makeIdentity(QStringLiteral("g password"), IdentityType::Password);
    savedPassword.password = QStringLiteral(" ");
    Identity missingPassword = makeIdentity(QStringLiteral("h no password"), IdentityType::Password);
    missingPassword.password = QString();
    const Row rows[] = {
        {keyIdentity("a ed25519", "ssh-ed25519 " + blob), "Ed25519 key", true},
        {keyIdentity("b rsa", "ssh-rsa AAAAB3NzaC1yc2E= c"), "RSA key", true},
        {keyIdentity("c p256", "ecdsa-sha2-nistp256 AAAA"), "ECDSA P-256 key", true},
        {keyIdentity("d p384", "ecdsa-sha2-nistp384 AAAA"), "ECDSA P-384 key", true},
        {keyIdentity("e p521", "ecdsa-sha2-nistp521 AAAA"), "ECDSA P-521 key", true},
        {keyIdentity("f leading blank", " ssh-ed25519 " + blob), "SSH private key", true},
        {savedPassword, "Saved password", true},
        {missingPassword, "Missing password", false},
        {keyIdentity("i no public key", std::nullopt), "SSH private key", true},
        {keyIdentity("j other type", "sk-ssh-ed25519@openssh.com AAAA"), "SSH private key", true},
        {keyIdentity("k missing key", "ssh-ed25519 " + blob, QStringLiteral("  \n ")), "Missing private key",
         false},
    };
    // Saved in reverse: the list follows the controller's (label) order, not the saving order.
    for (int i = std::size(rows) - 1; i >= 0; --i)
        w->save(rows[i].identity);

    ASSERT_TRUE(waitUntil([&] { return tiles(screen).size() == std::ssize(rows); }));
    EXPECT_FALSE(empty->isVisible());
    const QList<QWidget*> shown = tiles(screen);
    for (int i = 0; i < std::ssize(rows); ++i) {
        SCOPED_TRACE(rows[i].identity.label.toStdString());
        EXPECT_EQ(shown.at(i)->accessibleName(), rows[i].identity.label);
        EXPECT_EQ(subtitleOf(shown.at(i))->text(), rows[i].subtitle);
        EXPECT_EQ(subtitleOf(shown.at(i))->color(),
                  rows[i].usable ? colors::muted : QColor(0xFF, 0x6B, 0x6B));
        const bool isKey = rows[i].identity.type == IdentityType::Key;
        EXPECT_EQ(shown.at(i)->findChild<QLabel*>(QStringLiteral("identityIcon"))->text(),
                  isKey ? icons::key : icons::password);
        EXPECT_EQ(shown.at(i)->findChild<IconButton*>(QStringLiteral("optionsButton"))->toolTip(),
                  "Identity options");
    }
}

TEST_F(ScreenTest, RowMenuCopiesExportsEditsAndDeletesAfterConfirming) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("menu"));
    Identity withPublic =
        keyIdentity(QStringLiteral("Key with public"), key.publicKeyLine, key.privateKeyText);
    w->save(withPublic);
    w->save(keyIdentity(QStringLiteral("Key without public"), std::nullopt));
    Identity password = makeIdentity(QStringLiteral("Password"), IdentityType::Password);
    password.password = QStringLiteral("pw");
    w->save(password);
    IdentitiesScreen* screen = w->openScreen();
    ASSERT_TRUE(waitUntil([&] { return tiles(screen).size() == 3; }));

    // Only what applies is offered.
    QMenu* menu = openMenu(tileFor(screen, "Password"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu), QStringList({"Edit", "Delete"}));
    menu->close();
    menu = openMenu(tileFor(screen, "Key without public"));
    EXPECT_EQ(entries(menu), QStringList({"Export keys\u2026", "Edit", "Delete"}));
    menu->close();
    menu = openMenu(tileFor(screen, "Key with public"));
    EXPECT_EQ(entries(menu), QStringList({"Copy public key", "Export keys\u2026", "Edit", "Delete"}));
    menu->close();

    // Copy: the stored line, plainly (no sensitivity hints), and a notice.
    choose(tileFor(screen, "Key with public"), "Copy public key");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key.publicKeyLine);
    EXPECT_FALSE(clipboardData()->hasFormat(secretMarker().format));
    EXPECT_EQ(w->h.notices->currentText(), "Public key copied");

    // Edit from the menu and from a click on the row.
    choose(tileFor(screen, "Password"), "Edit");
    auto* editor = openDialog<IdentityEditorDialog>(screen);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->labelField()->text(), "Password");
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<IdentityEditorDialog>(screen));
    QTest::mouseClick(tileFor(screen, "Key with public"), Qt::LeftButton, {}, QPoint(30, 20));
    editor = openDialog<IdentityEditorDialog>(screen);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowTitle(), "Edit identity");
    EXPECT_EQ(editor->type(), IdentityType::Key);
    QTest::keyClick(editor, Qt::Key_Escape);
    ASSERT_TRUE(dialogClosed<IdentityEditorDialog>(screen));

    // Export from the menu.
    choose(tileFor(screen, "Key without public"), "Export keys\u2026");
    auto* exported = openDialog<ExportKeysDialog>(screen);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported->findChild<QLabel*>(QStringLiteral("identityLabel"))->text(), "Key without public");
    QTest::mouseClick(exported->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<ExportKeysDialog>(screen));

    // Delete: "no" keeps the identity, "yes" removes it.
    w->prompts.answers = {false, true};
    choose(tileFor(screen, "Password"), "Delete");
    test::spin(50);
    EXPECT_EQ(w->controller().identities().size(), 3);
    ASSERT_EQ(w->prompts.asked.size(), 1u);
    EXPECT_EQ(w->prompts.asked[0].title, "Delete identity?");
    EXPECT_EQ(w->prompts.asked[0].text,
              "Password will be removed. Hosts that use it will ask for a password when connecting.");
    EXPECT_EQ(w->prompts.asked[0].confirmLabel, "Delete");
    EXPECT_EQ(w->prompts.asked[0].cancelLabel, "Cancel");
    choose(tileFor(screen, "Password"), "Delete");
    ASSERT_TRUE(waitUntil([&] { return tiles(screen).size() == 2; }));
    EXPECT_EQ(w->controller().identities().size(), 2);
    EXPECT_EQ(tileFor(screen, "Password"), nullptr);
}

TEST_F(ScreenTest, GeneratedKeyRoundTrip) {
    IdentitiesScreen* screen = w->openScreen();
    QTest::mouseClick(screen->findChild<IconButton*>(QStringLiteral("generateKeyButton")), Qt::LeftButton);
    auto* dialog = openDialog<GenerateKeyDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Generate SSH key");
    EXPECT_EQ(dialog->labelField()->text(), "Ed25519 key");
    EXPECT_TRUE(waitUntil([&] { return dialog->labelField()->input()->hasFocus(); }));
    EXPECT_FALSE(dialog->errorLabel()->isVisible());

    // A label of blanks is refused; Enter in the field generates.
    QLineEdit* input = dialog->labelField()->input();
    input->setText(QStringLiteral("   "));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_EQ(dialog->error(), "Give the key a label.");
    EXPECT_TRUE(dialog->errorLabel()->isVisible());
    EXPECT_TRUE(w->controller().identities().isEmpty());
    input->setText(QStringLiteral("  deploy key  "));
    QTest::keyClick(input, Qt::Key_Return);

    // The public key dialog follows; the identity is saved with the trimmed label.
    auto* shown = openDialog<PublicKeyDialog>(screen);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(dialogClosed<GenerateKeyDialog>(screen));
    ASSERT_EQ(w->controller().identities().size(), 1);
    const Identity saved = w->controller().identities().first();
    EXPECT_EQ(saved.label, "deploy key");
    EXPECT_EQ(saved.type, IdentityType::Key);
    ASSERT_TRUE(saved.publicKey && saved.privateKeyPem && saved.publicKeyFingerprint);
    EXPECT_TRUE(saved.publicKey->startsWith(QLatin1String("ssh-ed25519 ")));
    EXPECT_TRUE(saved.publicKey->endsWith(QLatin1String(" deploy key")));
    EXPECT_TRUE(saved.privateKeyPem->startsWith(QLatin1String(sshkey::kPemBegin)));
    EXPECT_FALSE(saved.password || saved.passphrase);
    EXPECT_EQ(saved.createdAt, w->h.clock.nowMillis());
    EXPECT_EQ(saved.updatedAt, saved.createdAt);

    EXPECT_EQ(shown->windowTitle(), "SSH key generated");
    EXPECT_EQ(shown->lineBox()->toPlainText(), *saved.publicKey);
    EXPECT_EQ(shown->fingerprintLabel()->text(), *saved.publicKeyFingerprint);
    EXPECT_EQ(sshFingerprintFromLine(*saved.publicKey), *saved.publicKeyFingerprint);
    // The private key is never shown here.
    for (QLabel* label : shown->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QLatin1String("PRIVATE KEY")));
    EXPECT_FALSE(shown->lineBox()->toPlainText().contains(QLatin1String("PRIVATE KEY")));

    // Copy: the line goes on the clipboard plainly, a notice confirms, the dialog stays.
    QTest::mouseClick(shown->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), *saved.publicKey);
    EXPECT_FALSE(clipboardData()->hasFormat(secretMarker().format));
    EXPECT_EQ(w->h.notices->currentText(), "Public key copied");
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(w->clipboard->secretPending());
    QTest::mouseClick(shown->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<PublicKeyDialog>(screen));

    QWidget* tile = tileFor(screen, "deploy key");
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(subtitleOf(tile)->text(), "Ed25519 key");
}

TEST_F(ScreenTest, GenerateDialogCancelSpinnerAndFailure) {
    IdentitiesScreen* screen = w->openScreen();

    // Cancel: no key, no public key dialog.
    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("emptyGenerateButton")), Qt::LeftButton);
    auto* dialog = openDialog<GenerateKeyDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<GenerateKeyDialog>(screen));
    test::spin(50);
    EXPECT_EQ(openDialog<PublicKeyDialog>(screen, 50), nullptr);
    EXPECT_TRUE(w->controller().identities().isEmpty());

    // While generating: both buttons disabled, the spinner in place of the icon, the
    // label kept, Escape ignored.
    bool release = false;
    KeyGenerator slow = [&release](QString comment) -> QCoro::Task<GeneratedSshKey> {
        while (!release)
            co_await QCoro::sleepFor(10ms);
        co_return generateEd25519Key(comment);
    };
    showGenerateKeyDialog(w->scope(), *w->clipboard, screen, slow);
    dialog = openDialog<GenerateKeyDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->generateButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog->generating());
    EXPECT_TRUE(dialog->generateButton()->spinnerVisible());
    EXPECT_EQ(dialog->generateButton()->text(), "Generate");
    EXPECT_FALSE(dialog->generateButton()->isEnabled());
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    release = true;
    auto* shown = openDialog<PublicKeyDialog>(screen);
    ASSERT_NE(shown, nullptr);
    shown->accept();
    ASSERT_TRUE(dialogClosed<PublicKeyDialog>(screen));

    // A failed save shows in the dialog, which can be tried again.
    w->controller().lock();
    QTest::mouseClick(screen->findChild<IconButton*>(QStringLiteral("generateKeyButton")), Qt::LeftButton);
    dialog = openDialog<GenerateKeyDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog->error().has_value(); }));
    EXPECT_EQ(dialog->errorLabel()->text(), "Could not generate the key: The vault is locked.");
    EXPECT_FALSE(dialog->generating());
    EXPECT_FALSE(dialog->generateButton()->spinnerVisible());
    EXPECT_TRUE(dialog->generateButton()->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(ScreenTest, ExportMasksThePrivateKeyAndCopiesIt) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("export"));
    Identity full =
        keyIdentity(QStringLiteral("Full"), key.publicKeyLine, QStringLiteral("\n  ") + key.privateKeyText);
    full = w->save(full);
    const QString trimmedKey = key.privateKeyText.trimmed();
    IdentitiesScreen* screen = w->openScreen();

    screen->exportKeys(full);
    auto* dialog = openDialog<ExportKeysDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Export SSH keys");
    KeyExportBlock* pub = dialog->publicBlock();
    KeyExportBlock* priv = dialog->privateBlock();
    EXPECT_EQ(pub->shownText(), key.publicKeyLine);
    EXPECT_FALSE(pub->toggleButton()->isVisibleTo(pub));
    EXPECT_EQ(pub->copyButton()->toolTip(), "Copy public key");
    EXPECT_EQ(dialog->fingerprintLabel()->text(), key.fingerprint);
    EXPECT_TRUE(dialog->fingerprintLabel()->isVisibleTo(dialog));

    // Masked at first: 24 bullets, nothing of the key on screen.
    const QString bullets(24, QChar(0x2022));
    EXPECT_FALSE(dialog->privateRevealed());
    EXPECT_EQ(priv->shownText(), bullets);
    EXPECT_EQ(priv->box()->toPlainText(), bullets);
    EXPECT_EQ(priv->toggleButton()->toolTip(), "Reveal Private key");
    EXPECT_EQ(priv->copyButton()->toolTip(), "Copy private key");
    for (QTextEdit* box : dialog->findChildren<QTextEdit*>())
        EXPECT_FALSE(box->toPlainText().contains(QLatin1String("PRIVATE KEY")));

    // Copying while masked copies the trimmed key as a secret.
    QTest::mouseClick(priv->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), trimmedKey);
    EXPECT_EQ(clipboardData()->data(secretMarker().format), secretMarker().data);
    EXPECT_EQ(w->h.notices->currentText(), "Private key copied");
    EXPECT_TRUE(w->clipboard->secretPending());
    EXPECT_TRUE(dialog->isVisible());

    // Reveal and hide again.
    QTest::mouseClick(priv->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog->privateRevealed());
    EXPECT_EQ(priv->box()->toPlainText(), trimmedKey);
    EXPECT_EQ(priv->toggleButton()->toolTip(), "Hide Private key");
    QTest::mouseClick(priv->toggleButton(), Qt::LeftButton);
    EXPECT_EQ(priv->box()->toPlainText(), bullets);

    // The public key is copied plainly.
    QTest::mouseClick(pub->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key.publicKeyLine);
    EXPECT_FALSE(clipboardData()->hasFormat(secretMarker().format));
    EXPECT_EQ(w->h.notices->currentText(), "Public key copied");
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<ExportKeysDialog>(screen));

    // Opened again, the key is masked again.
    screen->exportKeys(full);
    dialog = openDialog<ExportKeysDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->privateBlock()->shownText(), bullets);
    dialog->accept();
    ASSERT_TRUE(dialogClosed<ExportKeysDialog>(screen));

    // Nothing stored: the empty texts, no copy buttons, the reveal button still there.
    Identity bare = makeIdentity(QStringLiteral("Bare"), IdentityType::Key);
    screen->exportKeys(bare);
    dialog = openDialog<ExportKeysDialog>(screen);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->publicBlock()->showsEmptyText());
    EXPECT_EQ(
        dialog->publicBlock()->shownText(),
        "No public key stored. OpenSSH private keys (-----BEGIN OPENSSH PRIVATE KEY-----) keep the public "
        "half in their header, so saving one fills this in automatically.");
    EXPECT_FALSE(dialog->publicBlock()->copyButton()->isVisibleTo(dialog->publicBlock()));
    EXPECT_FALSE(dialog->fingerprintLabel()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->privateBlock()->shownText(), "No private key stored for this identity.");
    EXPECT_FALSE(dialog->privateBlock()->copyButton()->isVisibleTo(dialog->privateBlock()));
    EXPECT_TRUE(dialog->privateBlock()->toggleButton()->isVisibleTo(dialog->privateBlock()));
    EXPECT_EQ(
        dialog->findChild<QLabel*>(QStringLiteral("warningText"))->text(),
        "Treat the private key like a password: anyone who has it can sign in to every host that trusts "
        "it. Copy it only to a trusted destination and clear your clipboard afterwards.");
    dialog->accept();
}

// The program's window: the vault screen's identities row and the host editor's
// buttons reach the identities screen and key generation through the root's hooks.
TEST_F(ScreenTest, VaultAndHostEditorOpenTheIdentityScreens) {
    w.reset();
    ScriptedPrompts* prompts = nullptr;
    QTemporaryDir dir;
    ManualClock clock{1700000000000};
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.clock = &clock;
    options.defaultServerUrl = server->baseUrl();
    auto owned = std::make_unique<ScriptedPrompts>();
    prompts = owned.get();
    VelmorApp app(std::make_unique<AppController>(std::move(options)), std::move(owned));
    app.show();
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
    awaitTask(app.controller().createAccount(QStringLiteral("hooks@example.com"),
                                             QStringLiteral("correct horse battery"), server->baseUrl()));
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Vault; }));
    ScreenStack& stack = app.stack();

    // The vault screen's card opens the identities screen; Back closes it.
    auto* row = stack.firstScreen()->findChild<ActionRow*>(QStringLiteral("identitiesRow"));
    ASSERT_TRUE(row->isClickable());
    QTest::mouseClick(row, Qt::LeftButton);
    auto* identities = dynamic_cast<IdentitiesScreen*>(stack.top());
    ASSERT_NE(identities, nullptr);
    QTest::keyClick(identities, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return stack.depth() == 0; }));

    // The host editor: "Manage identities" opens the screen; an identity made there is
    // listed once the editor is back.
    QTest::mouseClick(stack.firstScreen()->findChild<QPushButton*>(QStringLiteral("newHostButton")),
                      Qt::LeftButton);
    auto* editor = dynamic_cast<HostEditorScreen*>(stack.top());
    ASSERT_NE(editor, nullptr);
    auto* manage = editor->findChild<QPushButton*>(QStringLiteral("manageIdentitiesButton"));
    auto* generate = editor->findChild<QPushButton*>(QStringLiteral("generateKeyButton"));
    ASSERT_TRUE(manage->isEnabled());
    ASSERT_TRUE(generate->isEnabled());
    QTest::mouseClick(manage, Qt::LeftButton);
    identities = dynamic_cast<IdentitiesScreen*>(stack.top());
    ASSERT_NE(identities, nullptr);
    QTest::mouseClick(identities->findChild<FloatingActionButton*>(), Qt::LeftButton);
    auto* identityEditor = openDialog<IdentityEditorDialog>(identities);
    ASSERT_NE(identityEditor, nullptr);
    QTest::keyClicks(identityEditor->labelField()->input(), QStringLiteral("ops"));
    QTest::keyClicks(identityEditor->passwordField()->input(), QStringLiteral("secret"));
    QTest::mouseClick(identityEditor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<IdentityEditorDialog>(identities));
    identities->close();
    ASSERT_TRUE(waitUntil([&] { return stack.top() == editor; }));
    auto* dropDown = editor->findChild<DropDown*>(QStringLiteral("identityDropDown"));
    EXPECT_EQ(dropDown->itemText(1), "ops \u00b7 password");
    EXPECT_EQ(dropDown->currentIndex(), 0) << "the selection is not changed";

    // "Generate key": the generate dialog, then the public key dialog, over the editor.
    QTest::mouseClick(generate, Qt::LeftButton);
    auto* dialog = openDialog<GenerateKeyDialog>(editor);
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog->labelField()->input(), Qt::Key_Return);
    auto* shown = openDialog<PublicKeyDialog>(editor);
    ASSERT_NE(shown, nullptr);
    QTest::mouseClick(shown->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(dialogClosed<PublicKeyDialog>(editor));
    ASSERT_TRUE(waitUntil([&] { return dropDown->count() == 3; }));
    EXPECT_EQ(dropDown->itemText(1), "Ed25519 key \u00b7 key");
    EXPECT_EQ(dropDown->currentIndex(), 0);
    (void)prompts;
}

} // namespace
