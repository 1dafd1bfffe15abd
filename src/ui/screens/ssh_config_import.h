#pragma once
// "Import from SSH config…": a preview of the hosts of ~/.ssh/config (see
// models/ssh_config) from which the user picks what to import. Each host shows its
// address, user and port, its jump host, forwards and key file; a host already in the
// vault (same address, port and user) is marked and left unticked, so it is imported
// only when chosen. What the reader skipped is listed under the hosts.
//
// Importing saves one vault host per ticked entry. A key file becomes a key identity
// (one per file, shared by the hosts that name it): a public-key file is refused as
// the identity editor refuses it, and an encrypted key asks for its passphrase (a
// cancelled or failing one leaves the host without identity, said in the result).
//
// A ProxyJump list "a,b,c" is held, in that order, by the host being imported
// (Host::jumpHostIds, with c as its jump host): each entry is a ticked host of the
// preview or a vault host. As with ssh, a is reached its own way (its own jump host, if
// any), and b, c and then the host each through the one before; a, b and c themselves
// are left as they are, so each still connects as its own entry says. A list that
// names an unknown host or more than kMaxJumpHosts hosts, or that makes a loop or a
// longer chain with a's own way, gets a note on its row and the host is imported
// without jump host. UI thread only; every step that waits re-checks that the dialog
// still exists.

#include "models/host.h"
#include "models/ssh_config.h"
#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QDialog>
#include <QHash>
#include <QList>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmor::ui {

class BusyButton;

class SshConfigImportDialog final : public QDialog {
    Q_OBJECT
public:
    SshConfigImportDialog(AppScope& scope, SshConfigImport read, QWidget* parent = nullptr);

    int count() const { return int(_read.hosts.size()); }
    bool isDuplicate(int index) const { return _duplicate.at(index); }
    bool isChosen(int index) const;
    void setChosen(int index, bool chosen);
    // The sentence shown once the import ended (empty before).
    const QString& outcome() const { return _outcome; }
    // Why the entry's ProxyJump cannot be imported as it is ticked now (empty when it
    // can, or has none).
    QString jumpNote(int index) const;

    QCoro::Task<void> importChosen();

private:
    struct JumpPlan {
        std::optional<QString> jumpHostId; // the last hop of the entry's host
        QStringList jumpHostIds;           // all of them, in order, when more than one
        QString note;
    };
    void refresh();
    // The jump host of every entry for the current ticks (ids of `_entryIds` for
    // entries, vault ids for vault hosts).
    QList<JumpPlan> planJumps() const;
    QCoro::Task<std::optional<QString>> identityFor(const SshConfigHost& host, QStringList& problems);

    AppScope& _scope;
    SshConfigImport _read;
    QList<bool> _duplicate;
    QList<QCheckBox*> _checks;
    QList<QLabel*> _jumpNotes;
    QStringList _entryIds; // the id each entry's host gets when imported
    QList<Host> _vault;    // the vault's hosts when the dialog opened
    QPushButton* _cancel;
    BusyButton* _import;
    bool _importing = false;
    QString _outcome;
    QHash<QString, QString> _identityByFile; // key file path -> identity id
};

// Whether a vault host is the same as a config host: address (case-insensitive),
// port and user.
bool sameEndpoint(const Host& host, const SshConfigHost& config);

// Reads ~/.ssh/config (on a worker thread) and shows the preview, or why it could not
// be read; completes when the dialog closes. Nothing is shown when `parent` is gone or
// the vault locked by then, nor while an earlier call is still reading.
QCoro::Task<void> showSshConfigImport(AppScope& scope, QWidget* parent);

} // namespace velmor::ui
