#pragma once
// The identities screen: the full page listing the vault's identities (saved passwords,
// SSH keys and the SSH agent) in the controller's order, one row each, with an empty
// state when there are none. From it the user adds an identity (the floating button,
// Ctrl+N), generates a key (the title bar's sparkle button), and through a row edits it
// (click, Enter), copies its public key, exports its keys or deletes it (after
// confirming through the scope's prompts). It redraws from the controller at each
// notification. The editor it opens is in identity_editor.
//
// Lives on the UI thread and keeps references to the scope and the clipboard, which
// outlive it. Coroutines re-check the screen after every wait: one that closed
// meanwhile is left alone, while the controller finishes what it started.

#include "models/identity.h"
#include "ui/elements/app_scope.h"
#include "ui/screens/identity_editor.h"

#include <QCoroTask>
#include <QList>
#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace velmor::ui {

class FloatingActionButton;
class ScrollColumn;
class SecureClipboard;

// The subtitle of an identity's row: the key summary, "Saved password", or "Missing
// private key" / "Missing password" for an identity that cannot sign in.
QString identitySubtitle(const Identity& identity);

class IdentitiesScreen : public QWidget {
    Q_OBJECT

public:
    IdentitiesScreen(AppScope& scope, SecureClipboard& clipboard, QWidget* parent = nullptr);

    // Opens the editor for a new identity (nothing given) or for `identity`.
    QCoro::Task<void> openEditor(std::optional<Identity> identity = std::nullopt);
    QCoro::Task<void> generateKey();
    QCoro::Task<void> exportKeys(Identity identity);
    // Puts the stored public key on the clipboard and confirms with a notice.
    void copyPublicKey(const Identity& identity);
    // Asks for confirmation, then deletes the identity.
    QCoro::Task<void> confirmDelete(Identity identity);
    void close();

private:
    void refresh();

    AppScope& _scope;
    SecureClipboard& _clipboard;
    ScrollColumn* _page;
    QWidget* _listHolder;
    QVBoxLayout* _list;
    QWidget* _empty;
    FloatingActionButton* _newIdentity;
    QList<Identity> _shown;
};

// Pushes an identities screen onto the scope's stack and resumes once it has closed
// (or was closed with everything above the first screen).
QCoro::Task<void> openIdentitiesScreen(AppScope& scope, SecureClipboard& clipboard);

} // namespace velmor::ui
