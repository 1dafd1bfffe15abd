#pragma once
// The identity editor and the checks of what it is given.
//
// IdentityEditorDialog adds or edits one identity: label, the password or key type,
// and the fields of that type. It validates when Save is pressed, checks that a pasted
// public key belongs to the pasted private key, and hands the new Identity to the
// controller's saveIdentity; it closes on success and shows a notice on failure,
// keeping what was typed. A private key can also be loaded from a file the user picks
// (through the scope's prompts). A stored or loaded private key is shown masked until
// the user reveals it.
//
// The functions below read public key lines and key files as the editor and the
// identities list need them; they are pure, apart from readKeyFile's read.
//
// UI thread; keeps references to the scope and the clipboard, which outlive it.
// Coroutines re-check the dialog after every wait: one that closed meanwhile is left
// alone, while the controller finishes what it started.

#include "models/identity.h"
#include "ui/elements/app_scope.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDialog>
#include <optional>

class QLabel;
class QPushButton;

namespace velmor::ui {

class BusyButton;
class SecureClipboard;
class TextArea;
class TextField;

// The summary of a key identity's public key: "Ed25519 key", "RSA key", "ECDSA P-256
// key", ... by the first piece of the line split at runs of white space (so a line
// with leading white space, or none at all, gives "SSH private key").
QString identityKeySummary(const Identity& identity);

// The Base64 blob of a public key line: its second piece (split at runs of white
// space) decoded, or nothing when there is no second piece or it is not Base64.
std::optional<QByteArray> publicKeyBlob(const QString& line);

// True for a line of at least two pieces whose first starts with "ssh-", "ecdsa-" or
// "sk-" and whose blob decodes. The key type and the blob's content are not checked.
bool isPublicKeyLine(const QString& text);

// Private-key files larger than this are refused when loading from a file.
inline constexpr qint64 kMaxKeyFileBytes = 64 * 1024;

// Reads a private-key file for the editor: its text, or the message to show.
struct KeyFileResult {
    std::optional<QString> text;
    std::optional<QString> error;
};
KeyFileResult readKeyFile(const QString& path);

class IdentityEditorDialog : public QDialog {
    Q_OBJECT

public:
    IdentityEditorDialog(AppScope& scope, SecureClipboard& clipboard, std::optional<Identity> identity,
                         QWidget* parent = nullptr);

    bool isEditing() const { return _old.has_value(); }
    IdentityType type() const { return _type; }
    void setType(IdentityType type);
    bool saving() const { return _saving; }
    const std::optional<QString>& keyError() const { return _keyError; }

    TextField* labelField() const { return _label; }
    TextField* passwordField() const { return _password; }
    TextArea* privateKeyField() const { return _key; }
    TextArea* publicKeyField() const { return _publicKey; }
    TextField* passphraseField() const { return _passphrase; }
    QPushButton* passwordSegment() const { return _passwordSegment; }
    QPushButton* keySegment() const { return _keySegment; }
    QPushButton* agentSegment() const { return _agentSegment; }
    QPushButton* loadFileButton() const { return _loadFile; }
    QPushButton* exportButton() const { return _export; }
    QLabel* keyErrorLabel() const { return _keyErrorLabel; }
    QPushButton* cancelButton() const { return _cancel; }
    BusyButton* saveButton() const { return _saveButton; }

    // Validates, checks the key pair, builds the identity and saves it (see the header
    // comment); closes on success.
    QCoro::Task<void> save();
    // Asks for a key file and puts its text into the private key field (masked).
    QCoro::Task<void> loadPrivateKeyFile();

public slots:
    // Ignored while saving (the buttons are disabled then).
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool validate();
    void refresh();

    AppScope& _scope;
    SecureClipboard& _clipboard;
    std::optional<Identity> _old;
    IdentityType _type = IdentityType::Password;
    bool _saving = false;
    std::optional<QString> _keyError;

    TextField* _label;
    QPushButton* _passwordSegment;
    QPushButton* _keySegment;
    QPushButton* _agentSegment;
    QWidget* _agentGroup;
    QWidget* _passwordGroup;
    QWidget* _keyGroup;
    TextField* _password;
    TextArea* _key;
    TextArea* _publicKey;
    QLabel* _keyErrorLabel;
    TextField* _passphrase;
    QPushButton* _loadFile;
    QPushButton* _export;
    QPushButton* _cancel;
    BusyButton* _saveButton;
};

// Opens the editor over `parent` (a new identity when none is given) and resumes when
// it has closed.
QCoro::Task<void> showIdentityEditor(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                     std::optional<Identity> identity = std::nullopt);

} // namespace velmor::ui
