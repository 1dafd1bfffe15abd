// The first screens in their main states: lock (create, unlock, with an error), vault
// (empty, hosts with tags, syncing, sync error, an item too large to sync, update
// offer), host editor (new, with validation errors) and settings.
#include "../tests/support/controller_access.h"
#include "controller/app_controller.h"
#include "app_window.h"
#include "gallery.h"
#include "session/session.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/install_update_dialog.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/text_field.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/lock_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/screens/vault_screen.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

using namespace velmor;
using namespace velmor::ui;

namespace {

// As the program wires it, so the update offers show their Install buttons enabled.
class GalleryWindow : public gallery::AppWindow {
public:
    GalleryWindow() {
        scope->hooks.installUpdate = [](QWidget* parent, const UpdateInfo& release) {
            showInstallUpdateDialog(parent, release);
        };
    }
};

Host host(const QString& label, const QString& address, const QString& user, int port, QStringList tags,
          bool always = false, const QString& identity = {}) {
    Host h;
    h.id = QStringLiteral("host-") + label;
    h.label = label;
    h.address = address;
    h.username = user;
    h.port = port;
    h.tags = std::move(tags);
    h.alwaysConnected = always;
    if (!identity.isEmpty())
        h.identityId = identity;
    return h;
}

QList<Host> sampleHosts() {
    return {
        host("api-gateway", "api.example.com", "deploy", 22,
             {"production", "eu-west", "api", "edge", "critical"}, true, "id-deploy"),
        host("Build runner", "10.20.0.14", "ci", 2222, {"ci", "linux"}),
        host("Database primary", "db-01.internal.example.com", "postgres", 22, {"production", "database"},
             true),
        host("Grafana", "grafana.example.com", "ops", 22, {}),
        host("Staging web", "staging.example.net", "www-data", 22, {"staging"}),
    };
}

QList<Identity> sampleIdentities() {
    Identity key;
    key.id = QStringLiteral("id-deploy");
    key.label = QStringLiteral("deploy key");
    key.type = IdentityType::Key;
    Identity password;
    password.id = QStringLiteral("id-root");
    password.label = QStringLiteral("root password");
    password.type = IdentityType::Password;
    return {key, password};
}

GalleryWindow* lockWindow(bool hasAccount, const QString& email) {
    auto* w = new GalleryWindow;
    w->stack->setFirstScreen(
        new LockScreen(*w->scope, QStringLiteral("https://sync.velmor.app"), email, hasAccount));
    return w;
}

GalleryWindow* vaultWindow() {
    auto* w = new GalleryWindow;
    w->access().session(std::make_unique<Session>(
        QStringLiteral("https://sync.velmor.app"), QStringLiteral("ada@example.com"),
        QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e"), QStringLiteral("Linux PC"),
        QByteArray(32, '\0'), nullptr, nullptr));
    w->stack->setFirstScreen(new VaultScreen(*w->scope));
    return w;
}

} // namespace

VELMOR_GALLERY_PAGE(lock_create, 1000, 760) {
    return lockWindow(false, QString());
}

VELMOR_GALLERY_PAGE(lock_unlock, 1000, 760) {
    return lockWindow(true, QStringLiteral("ada@example.com"));
}

VELMOR_GALLERY_PAGE(lock_error, 1000, 820) {
    GalleryWindow* w = lockWindow(true, QStringLiteral("ada@example.com"));
    w->access().error(QStringLiteral("Incorrect email or master password.")).notify();
    auto* password = w->findChild<TextField*>(QStringLiteral("passwordField"));
    password->setText(QStringLiteral("hunter2"));
    password->validate();
    return w;
}

VELMOR_GALLERY_PAGE(lock_busy, 1000, 760) {
    GalleryWindow* w = lockWindow(false, QStringLiteral("ada@example.com"));
    w->findChild<TextField*>(QStringLiteral("passwordField"))
        ->setText(QStringLiteral("correct horse battery"));
    w->access().busy(true).notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_empty, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    w->access().notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_hosts, 1000, 860) {
    GalleryWindow* w = vaultWindow();
    w->access()
        .hosts(sampleHosts())
        .identities(sampleIdentities())
        .lastSyncedAt(w->clock.nowLocal().addSecs(-20))
        .notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_syncing, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    w->access()
        .hosts(sampleHosts().mid(0, 3))
        .identities(sampleIdentities().mid(0, 1))
        .syncing(true)
        .notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_sync_error, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    w->access()
        .hosts(sampleHosts().mid(1, 3))
        .identities(sampleIdentities())
        .lastSyncedAt(w->clock.nowLocal().addSecs(-90 * 60))
        .syncError(QStringLiteral("Cannot reach the sync server. Check the server URL."))
        .notify();
    return w;
}

// Items the server will not take stay on this device; the sync bar names them.
VELMOR_GALLERY_PAGE(vault_sync_item_too_large, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    w->access()
        .hosts(sampleHosts())
        .identities(sampleIdentities())
        .lastSyncedAt(w->clock.nowLocal().addSecs(-20 * 60))
        .syncError(QStringLiteral("\u201CBuild runner\u201D and 1 more item are too large to sync and stay on this "
                                  "device only."))
        .notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_update, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    UpdateInfo release;
    release.version = QStringLiteral("1.5.0");
    release.url = QUrl(QStringLiteral("https://sync.velmor.app/downloads/velmor-1.5.0.exe"));
    w->access()
        .hosts(sampleHosts().mid(0, 2))
        .identities(sampleIdentities())
        .lastSyncedAt(w->clock.nowLocal().addSecs(-3 * 60))
        .availableUpdate(release)
        .notify();
    return w;
}

VELMOR_GALLERY_PAGE(vault_narrow, 520, 760) {
    GalleryWindow* w = vaultWindow();
    w->access()
        .hosts(sampleHosts())
        .identities(sampleIdentities())
        .lastSyncedAt(w->clock.nowLocal().addSecs(-26 * 3600))
        .notify();
    return w;
}

VELMOR_GALLERY_PAGE(host_editor_new, 1000, 900) {
    GalleryWindow* w = vaultWindow();
    w->access().identities(sampleIdentities()).notify();
    w->stack->push(new HostEditorScreen(*w->scope));
    return w;
}

VELMOR_GALLERY_PAGE(host_editor_errors, 1000, 900) {
    GalleryWindow* w = vaultWindow();
    w->access().identities(sampleIdentities()).notify();
    auto* editor = new HostEditorScreen(*w->scope);
    w->stack->push(editor);
    editor->findChild<TextField*>(QStringLiteral("addressField"))->setText(QStringLiteral("web server"));
    editor->findChild<TextField*>(QStringLiteral("portField"))->setText(QStringLiteral("70000"));
    editor->save();
    return w;
}

VELMOR_GALLERY_PAGE(host_editor_edit, 1000, 900) {
    GalleryWindow* w = vaultWindow();
    w->access().identities(sampleIdentities()).notify();
    w->stack->push(new HostEditorScreen(*w->scope, sampleHosts().first()));
    w->notices->show(QStringLiteral("Could not save host: The vault is locked."));
    return w;
}

VELMOR_GALLERY_PAGE(settings, 1000, 1040) {
    GalleryWindow* w = vaultWindow();
    UpdateInfo release;
    release.version = QStringLiteral("1.5.0");
    release.notes = QStringLiteral("Faster sync on large vaults and a new key export dialog.");
    w->access()
        .lastSyncedAt(w->clock.nowLocal().addSecs(-4 * 60))
        .syncError(QStringLiteral("Sync failed: the server closed the connection"))
        .appVersion(QStringLiteral("1.4.2"))
        .availableUpdate(release)
        .notify();
    w->stack->push(new SettingsScreen(*w->scope));
    return w;
}

VELMOR_GALLERY_PAGE(settings_checking, 1000, 900) {
    GalleryWindow* w = vaultWindow();
    w->access().syncing(true).checkingForUpdate(true).notify();
    w->stack->push(new SettingsScreen(*w->scope));
    return w;
}

VELMOR_GALLERY_PAGE(vault_delete_dialog, 1000, 760) {
    GalleryWindow* w = vaultWindow();
    w->access().hosts(sampleHosts()).notify();
    w->resize(1000, 760);
    w->show();
    ConfirmRequest request{QStringLiteral("Delete host?"),
                           QStringLiteral("Remove api-gateway from every synced device?"),
                           QStringLiteral("Delete")};
    // Not awaited: the dialog is pictured, then closed with the window.
    w->prompts.confirm(w, request);
    gallery::settle();
    if (auto* dialog = w->findChild<QDialog*>())
        gallery::save(dialog, QStringLiteral("vault_delete_dialog"));
    delete w;
    return nullptr;
}
