#pragma once
// The three dialogs around SSH keys.
//
// GenerateKeyDialog creates a new Ed25519 key pair on this device and saves it as a
// key identity; PublicKeyDialog then shows the new public key line once, ready to be
// copied to a server; ExportKeysDialog shows the public and the private key of a
// stored key identity, the private one masked until the user reveals it (every time
// the dialog opens).
//
// Copies go through the SecureClipboard: public keys plainly, the private key as a
// secret (sensitivity hints, cleared again after a while). The private key is never
// written anywhere by these dialogs; the generated one goes only into the vault.
//
// All of them live on the UI thread as window-modal dialogs over a parent widget.
// Coroutines re-check the dialog after every wait: a dialog that closed meanwhile (its
// parent went away, the vault locked) is left alone. Failures of generating or saving
// are shown in the generate dialog in red; a failing clipboard write is not reported.

#include "models/identity.h"
#include "ssh/ssh_key_generator.h"
#include "ui/elements/app_scope.h"

#include <QCoroTask>
#include <QDialog>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace velmor::ui {

class BusyButton;
class IconButton;
class SecureClipboard;
class TextField;

// Makes a key pair with a comment; raises on failure. Default: generateEd25519Key on a
// pool thread.
using KeyGenerator = std::function<QCoro::Task<GeneratedSshKey>(QString comment)>;

class GenerateKeyDialog : public QDialog {
    Q_OBJECT

public:
    explicit GenerateKeyDialog(AppScope& scope, QWidget* parent = nullptr, KeyGenerator generator = {});

    // The key, once generated and saved (the dialog has then accepted).
    const std::optional<GeneratedSshKey>& key() const { return _key; }
    bool generating() const { return _generating; }
    const std::optional<QString>& error() const { return _error; }

    TextField* labelField() const { return _label; }
    BusyButton* generateButton() const { return _generateButton; }
    QPushButton* cancelButton() const { return _cancelButton; }
    QLabel* errorLabel() const { return _errorLabel; }

    // Checks the label, generates the key, saves it as an identity, and closes with it.
    QCoro::Task<void> generate();

signals:
    // The key was generated and saved; the dialog accepts right after.
    void generated(const GeneratedSshKey& key);

public slots:
    // Ignored while a key is being generated and saved (its buttons are disabled).
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AppScope& _scope;
    KeyGenerator _generator;
    bool _generating = false;
    std::optional<QString> _error;
    std::optional<GeneratedSshKey> _key;

    TextField* _label;
    QLabel* _errorLabel;
    QPushButton* _cancelButton;
    BusyButton* _generateButton;
};

// "SSH key generated": the new public key line (selectable) and its fingerprint, with
// "Copy public key" (stays open) and "Done". The private key is never shown here.
class PublicKeyDialog : public QDialog {
    Q_OBJECT

public:
    PublicKeyDialog(AppScope& scope, SecureClipboard& clipboard, GeneratedSshKey key,
                    QWidget* parent = nullptr);

    // The selectable box with the public key line.
    QTextEdit* lineBox() const { return _line; }
    QLabel* fingerprintLabel() const { return _fingerprint; }
    QPushButton* copyButton() const { return _copy; }
    QPushButton* doneButton() const { return _done; }

private:
    QTextEdit* _line;
    QLabel* _fingerprint;
    QPushButton* _copy;
    QPushButton* _done;
};

// One key of the export dialog: a heading with optional reveal and copy buttons over a
// bordered box that shows the value (or bullets while masked), or the empty text.
// Stateless: the owner builds it again, or calls setFields, when anything changes.
class KeyExportBlock : public QWidget {
    Q_OBJECT

public:
    struct Fields {
        QString title;
        std::optional<QString> value;
        QString emptyText;
        bool masked = false;
        std::function<void()> onToggleMask; // absent: no reveal/hide button
        std::function<void()> onCopy;       // absent: no copy button
    };

    // `width`: the block's width (its box is measured for it).
    KeyExportBlock(Fields fields, int width, QWidget* parent = nullptr);
    void setFields(Fields fields);

    // What the box shows now: the value, the bullets, or the empty text.
    QString shownText() const;
    bool showsEmptyText() const;
    IconButton* toggleButton() const { return _toggle; }
    IconButton* copyButton() const { return _copy; }
    // The box showing shownText().
    QTextEdit* box() const { return _box; }

private:
    void rebuild();

    Fields _fields;
    int _width;
    QVBoxLayout* _column;
    QLabel* _title;
    IconButton* _toggle;
    IconButton* _copy;
    QTextEdit* _box = nullptr;
};

class ExportKeysDialog : public QDialog {
    Q_OBJECT

public:
    ExportKeysDialog(AppScope& scope, SecureClipboard& clipboard, Identity identity,
                     QWidget* parent = nullptr);

    bool privateRevealed() const { return _revealPrivate; }
    KeyExportBlock* publicBlock() const { return _public; }
    KeyExportBlock* privateBlock() const { return _private; }
    QLabel* fingerprintLabel() const { return _fingerprint; }
    QPushButton* doneButton() const { return _done; }

private:
    void refresh();
    void _copy(const QString& text, const QString& notice, bool secret);

    AppScope& _scope;
    SecureClipboard& _clipboard;
    Identity _identity;
    bool _revealPrivate = false;

    KeyExportBlock* _public;
    QLabel* _fingerprint;
    KeyExportBlock* _private;
    QPushButton* _done;
};

// Runs key generation over `parent`: the generate dialog, then, when a key was made and
// `parent` is still open, the public key dialog. Resumes when both have closed.
QCoro::Task<void> showGenerateKeyDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                        KeyGenerator generator = {});
// Opens the public key dialog for a generated key and resumes when it has closed.
QCoro::Task<void> showPublicKeyDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                      GeneratedSshKey key);
// Opens the export dialog for one identity and resumes when it has closed.
QCoro::Task<void> showExportKeysDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                       Identity identity);

} // namespace velmor::ui
