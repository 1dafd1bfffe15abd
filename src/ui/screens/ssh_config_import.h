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
// cancelled or failing one leaves the host without identity, said in the result). A
// ProxyJump naming another imported host or a vault host becomes the jump host.
// UI thread only; every step that waits re-checks that the dialog still exists.

#include "models/host.h"
#include "models/ssh_config.h"
#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QDialog>
#include <QHash>
#include <QList>

class QCheckBox;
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

    QCoro::Task<void> importChosen();

private:
    void refresh();
    QCoro::Task<std::optional<QString>> identityFor(const SshConfigHost& host, QStringList& problems);

    AppScope& _scope;
    SshConfigImport _read;
    QList<bool> _duplicate;
    QList<QCheckBox*> _checks;
    QPushButton* _cancel;
    BusyButton* _import;
    bool _importing = false;
    QString _outcome;
    QHash<QString, QString> _identityByFile; // key file path -> identity id
};

// Whether a vault host is the same as a config host: address (case-insensitive),
// port and user.
bool sameEndpoint(const Host& host, const SshConfigHost& config);

// Reads ~/.ssh/config and shows the preview; completes when the dialog closes.
QCoro::Task<void> showSshConfigImport(AppScope& scope, QWidget* parent);

} // namespace velmor::ui
