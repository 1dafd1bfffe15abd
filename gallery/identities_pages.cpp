// The identities screen (empty, and with a row of every kind), the identity editor in
// both types with its messages, and the three key dialogs.
#include "../tests/support/controller_access.h"
#include "controller/app_controller.h"
#include "app_window.h"
#include "gallery.h"
#include "ssh/ssh_key_generator.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_area.h"
#include "ui/elements/text_field.h"
#include "ui/screens/identities_screen.h"
#include "ui/screens/key_dialogs.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

using namespace velmor;
using namespace velmor::ui;

namespace {

// The program's window with the clipboard the identity screens copy through.
class IdentityWindow : public gallery::AppWindow {
public:
    std::unique_ptr<SecureClipboard> clipboard = std::make_unique<SecureClipboard>();
};

Identity identity(const QString& label, IdentityType type) {
    Identity i;
    i.id = QStringLiteral("id-") + label;
    i.label = label;
    i.type = type;
    return i;
}

Identity keyIdentity(const QString& label, const QString& publicKey, bool withPrivate = true) {
    Identity i = identity(label, IdentityType::Key);
    if (withPrivate)
        i.privateKeyPem = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n...");
    if (!publicKey.isEmpty())
        i.publicKey = publicKey;
    return i;
}

// A key identity as key generation stores it.
Identity generatedIdentity(const QString& label) {
    const GeneratedSshKey key = generateEd25519Key(label);
    Identity stored = identity(label, IdentityType::Key);
    stored.privateKeyPem = key.privateKeyText;
    stored.publicKey = key.publicKeyLine;
    stored.publicKeyFingerprint = key.fingerprint;
    return stored;
}

// One of every kind of row: each key type, a key without its public half, a key
// without its private half, a saved and a missing password.
QList<Identity> everyKind() {
    const QString blob =
        QStringLiteral("AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
    Identity saved = identity(QStringLiteral("root password"), IdentityType::Password);
    saved.password = QStringLiteral("hunter2");
    Identity missing = identity(QStringLiteral("Shared admin (ask Dana)"), IdentityType::Password);
    return {
        keyIdentity(QStringLiteral("backup server"), QStringLiteral("ecdsa-sha2-nistp384 AAAA")),
        keyIdentity(QStringLiteral("deploy key"),
                    QStringLiteral("ssh-ed25519 ") + blob + QStringLiteral(" deploy")),
        keyIdentity(QStringLiteral("GitHub"), QStringLiteral("ecdsa-sha2-nistp256 AAAA")),
        keyIdentity(QStringLiteral("HSM token"), QStringLiteral("ecdsa-sha2-nistp521 AAAA")),
        keyIdentity(QStringLiteral("legacy PEM key"), QString()),
        keyIdentity(QStringLiteral("old laptop"), QStringLiteral("ssh-ed25519 ") + blob, false),
        keyIdentity(QStringLiteral("production RSA with a label long enough to be cut at the end of the row"),
                    QStringLiteral("ssh-rsa AAAAB3NzaC1yc2E=")),
        saved,
        missing,
    };
}

IdentityWindow* screenWindow(QList<Identity> identities) {
    auto* w = new IdentityWindow;
    w->access().identities(std::move(identities));
    w->stack->push(new IdentitiesScreen(*w->scope, *w->clipboard));
    return w;
}

// Shows a dialog over a fresh window, writes its picture and discards both.
template <typename Build>
void renderDialog(const QString& name, Build build) {
    IdentityWindow window;
    window.resize(1000, 760);
    QDialog* dialog = build(window);
    dialog->show();
    gallery::settle(200);
    gallery::save(dialog, name);
    delete dialog;
}

IdentityEditorDialog* editor(IdentityWindow& w, std::optional<Identity> identity = std::nullopt) {
    return new IdentityEditorDialog(*w.scope, *w.clipboard, std::move(identity), &w);
}

} // namespace

VELMOR_GALLERY_PAGE(identities_empty, 1000, 760) {
    return screenWindow({});
}

VELMOR_GALLERY_PAGE(identities_list, 1000, 900) {
    return screenWindow(everyKind());
}

VELMOR_GALLERY_PAGE(identity_editor_password_errors, 0, 0) {
    renderDialog(QStringLiteral("identity_editor_password_errors"), [](IdentityWindow& w) {
        IdentityEditorDialog* d = editor(w);
        d->save();
        return d;
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(identity_editor_key_errors, 0, 0) {
    renderDialog(QStringLiteral("identity_editor_key_errors"), [](IdentityWindow& w) {
        IdentityEditorDialog* d = editor(w);
        d->setType(IdentityType::Key);
        d->labelField()->setText(QStringLiteral("deploy key"));
        d->privateKeyField()->setText(
            QStringLiteral("ssh-ed25519 AAAAC3Nza... (a public key, pasted by mistake)"));
        d->publicKeyField()->setText(QStringLiteral("ssh-ed25519 not-base64!"));
        d->save();
        return d;
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(identity_editor_key_mismatch, 0, 0) {
    renderDialog(QStringLiteral("identity_editor_key_mismatch"), [](IdentityWindow& w) {
        const GeneratedSshKey mine = generateEd25519Key(QStringLiteral("me@laptop"));
        const GeneratedSshKey other = generateEd25519Key(QStringLiteral("someone@else"));
        IdentityEditorDialog* d = editor(w);
        d->setType(IdentityType::Key);
        d->labelField()->setText(QStringLiteral("laptop"));
        d->privateKeyField()->setText(mine.privateKeyText);
        d->privateKeyField()->input()->moveCursor(QTextCursor::Start);
        d->publicKeyField()->setText(other.publicKeyLine);
        d->save();
        return d;
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(identity_editor_edit_key, 0, 0) {
    renderDialog(QStringLiteral("identity_editor_edit_key"), [](IdentityWindow& w) {
        Identity stored = generatedIdentity(QStringLiteral("deploy key"));
        stored.passphrase = QStringLiteral("correct horse");
        return editor(w, stored);
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(generate_key_dialog, 0, 0) {
    renderDialog(QStringLiteral("generate_key_dialog"),
                 [](IdentityWindow& w) { return new GenerateKeyDialog(*w.scope, &w); });
    return nullptr;
}

VELMOR_GALLERY_PAGE(generate_key_dialog_error, 0, 0) {
    renderDialog(QStringLiteral("generate_key_dialog_error"), [](IdentityWindow& w) {
        auto* d = new GenerateKeyDialog(*w.scope, &w);
        // No session: saving fails, and the dialog says so.
        d->generate();
        gallery::settle(200);
        return d;
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(public_key_dialog, 0, 0) {
    renderDialog(QStringLiteral("public_key_dialog"), [](IdentityWindow& w) {
        return new PublicKeyDialog(*w.scope, *w.clipboard, generateEd25519Key(QStringLiteral("deploy key")),
                                   &w);
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(export_keys_dialog, 0, 0) {
    renderDialog(QStringLiteral("export_keys_dialog"), [](IdentityWindow& w) {
        return new ExportKeysDialog(*w.scope, *w.clipboard, generatedIdentity(QStringLiteral("deploy key")),
                                    &w);
    });
    return nullptr;
}

VELMOR_GALLERY_PAGE(export_keys_dialog_empty, 0, 0) {
    renderDialog(QStringLiteral("export_keys_dialog_empty"), [](IdentityWindow& w) {
        return new ExportKeysDialog(*w.scope, *w.clipboard,
                                    identity(QStringLiteral("imported key"), IdentityType::Key), &w);
    });
    return nullptr;
}
