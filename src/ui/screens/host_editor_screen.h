#pragma once
// The host editor: the full-page form in which the user adds a host (no host given)
// or edits one. Validates on save, builds the new Host record from the form and
// hands it to the controller's saveHost; closes on success and shows a notice on
// failure, keeping what was typed. The identity drop-down follows the controller's
// identities at every notification; "Manage identities" and "Generate key" go
// through the scope's hooks (disabled while those are empty).
//
// Keys: Enter moves to the next field and saves from Tags; Ctrl+S saves; Escape and
// Back close. Lives on the UI thread on the screen stack; a save that is still
// running when the screen closes finishes in the controller and changes nothing here.

#include "models/host.h"
#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QWidget>
#include <optional>

class QPushButton;

namespace velmor::ui {

class DropDown;
class ElidedLabel;
class ForwardsEditor;
class IconLabel;
class PrimaryButton;
class Switch;
class TextField;

class HostEditorScreen : public QWidget {
    Q_OBJECT

public:
    HostEditorScreen(AppScope& scope, std::optional<Host> host = std::nullopt, QWidget* parent = nullptr);

    bool isEditing() const { return _host.has_value(); }
    // The chosen identity id ("" for asking for a password on connect).
    const QString& identityId() const { return _identityId; }

    // Validates, builds the host and saves it (see the header comment).
    QCoro::Task<void> save();
    void close();

private:
    void refreshIdentities();
    void refreshJumpHosts();
    QCoro::Task<void> manageIdentities();
    QCoro::Task<void> generateKey();
    void setAlwaysConnected(bool on);

    AppScope& _scope;
    std::optional<Host> _host;
    QString _identityId;
    bool _alwaysConnected = false;
    bool _saving = false;

    TextField* _label;
    TextField* _address;
    TextField* _username;
    TextField* _port;
    TextField* _tags;
    DropDown* _identity;
    QPushButton* _manage;
    QPushButton* _generate;
    Switch* _switch;
    IconLabel* _bolt;
    PrimaryButton* _submit;
    ForwardsEditor* _forwards;
    DropDown* _jump;
    ElidedLabel* _jumpError;
    // The hops in order, while the host holds a list of them (an imported ProxyJump)
    // and the picker still names its last one.
    ElidedLabel* _jumpChain;
    void refreshJumpChain();
    Switch* _agentSwitch;
    QString _jumpHostId;
};

// The tags of a Tags text: split at every ",", each piece trimmed, empty pieces
// dropped, order and duplicates kept.
QStringList parseTags(const QString& text);

} // namespace velmor::ui
