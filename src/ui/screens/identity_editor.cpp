#include "ui/screens/identity_editor.h"

#include "common/errors.h"
#include "controller/app_controller.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_public_key.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/dialog_frame.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_area.h"
#include "ui/elements/text_field.h"
#include "ui/elements/text_label.h"
#include "ui/screens/key_dialogs.h"
#include "ui/theme/theme.h"

#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QStringDecoder>
#include <QUuid>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

const QString kFolderOpenGlyph = QStringLiteral("\ue2c8");

// Splits like the line readers of the SSH tools: at every run of white space, keeping
// an empty first piece when the text starts with white space.
QStringList splitAtWhiteSpace(const QString& text) {
    static const QRegularExpression runs(QStringLiteral("\\s+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    return text.split(runs);
}

} // namespace

// ---- Key lines and key files ----

QString identityKeySummary(const Identity& identity) {
    const QString first = splitAtWhiteSpace(identity.publicKey.value_or(QString())).value(0);
    if (first == QLatin1String("ssh-ed25519"))
        return QStringLiteral("Ed25519 key");
    if (first == QLatin1String("ssh-rsa"))
        return QStringLiteral("RSA key");
    if (first == QLatin1String("ecdsa-sha2-nistp256"))
        return QStringLiteral("ECDSA P-256 key");
    if (first == QLatin1String("ecdsa-sha2-nistp384"))
        return QStringLiteral("ECDSA P-384 key");
    if (first == QLatin1String("ecdsa-sha2-nistp521"))
        return QStringLiteral("ECDSA P-521 key");
    return QStringLiteral("SSH private key");
}

std::optional<QByteArray> publicKeyBlob(const QString& line) {
    const QStringList pieces = splitAtWhiteSpace(line);
    if (pieces.size() < 2)
        return std::nullopt;
    // The same decoder as the fingerprint of a line, so a line accepted here also
    // fingerprints. toLatin1 turns characters beyond Latin-1 into '?', which it refuses.
    auto decoded =
        QByteArray::fromBase64Encoding(pieces.at(1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

bool isPublicKeyLine(const QString& text) {
    const QStringList pieces = splitAtWhiteSpace(text);
    if (pieces.size() < 2)
        return false;
    const QString& type = pieces.at(0);
    if (!type.startsWith(QLatin1String("ssh-")) && !type.startsWith(QLatin1String("ecdsa-")) &&
        !type.startsWith(QLatin1String("sk-")))
        return false;
    return publicKeyBlob(text).has_value();
}

KeyFileResult readKeyFile(const QString& path) {
    const QFileInfo info(path);
    const QString name = info.fileName().isEmpty() ? path : info.fileName();
    if (info.isDir())
        return {std::nullopt, QStringLiteral("Could not read ") + name + QStringLiteral(": it is a folder.")};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt,
                QStringLiteral("Could not read ") + name + QStringLiteral(": ") + file.errorString()};
    // One byte more than allowed at most, so a huge file (or an endless device) is never
    // read whole.
    const QByteArray bytes = file.read(kMaxKeyFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt,
                QStringLiteral("Could not read ") + name + QStringLiteral(": ") + file.errorString()};
    if (bytes.size() > kMaxKeyFileBytes)
        return {std::nullopt, name + QStringLiteral(" is larger than 64 KiB, too large for a key file.")};
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || bytes.contains('\0'))
        return {std::nullopt, name + QStringLiteral(" is not a text key file.")};
    if (text.trimmed().isEmpty())
        return {std::nullopt, name + QStringLiteral(" is empty.")};
    if (!text.contains(QLatin1String("PRIVATE KEY")) && isPublicKeyLine(text.trimmed()))
        return {std::nullopt,
                name + QStringLiteral(
                           " holds a public key. Choose the private key file (the one without .pub).")};
    return {text, std::nullopt};
}

namespace {

// The two-segment type choice: exactly one segment is checked.
QPushButton* makeSegment(const QString& glyph, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(makeIcon(glyph, colors::onSurface), text, parent);
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoDefault(false);
    button->setMinimumHeight(42);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 9px; "
                       "padding: 8px 14px; font-weight: 600; }"
                       "QPushButton:checked { background: %2; color: %3; }"
                       "QPushButton:hover:!checked { background: rgba(255,255,255,14); }"
                       "QPushButton:focus { border: 2px solid %4; }")
            .arg(css(colors::muted), css(withOpacity(colors::primary, 0.25)), css(colors::onSurface),
                 css(colors::primary)));
    return button;
}

QString sshFolder() {
    const QString ssh = QDir::home().filePath(QStringLiteral(".ssh"));
    return QFileInfo(ssh).isDir() ? ssh : QDir::homePath();
}

} // namespace

// ---- The editor ----

IdentityEditorDialog::IdentityEditorDialog(AppScope& scope, SecureClipboard& clipboard,
                                           std::optional<Identity> identity, QWidget* parent)
    : QDialog(parent), _scope(scope), _clipboard(clipboard), _old(std::move(identity)) {
    setObjectName(QStringLiteral("identityEditorDialog"));
    DialogFrame frame = makeDialogFrame(
        this, _old ? QStringLiteral("Edit identity") : QStringLiteral("New identity"), 480, true);
    QWidget* col = frame.contentWidget;
    frame.content->setSpacing(14);

    _label = new TextField(QStringLiteral("Label"), col);
    _label->setObjectName(QStringLiteral("labelField"));
    _label->setMaxLength(256);
    _label->setValidator([](const QString& text) -> std::optional<QString> {
        if (text.trimmed().isEmpty())
            return QStringLiteral("Label is required");
        return std::nullopt;
    });
    frame.content->addWidget(_label);

    auto* segments = new QFrame(col);
    segments->setObjectName(QStringLiteral("typeChoice"));
    segments->setStyleSheet(QStringLiteral("QFrame#typeChoice { background: %1; border: 1px solid %2; "
                                           "border-radius: 12px; }")
                                .arg(css(colors::fieldFill), css(colors::border)));
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(4, 4, 4, 4);
    segmentRow->setSpacing(4);
    _passwordSegment = makeSegment(icons::password, QStringLiteral("Password"), segments);
    _passwordSegment->setObjectName(QStringLiteral("passwordSegment"));
    _keySegment = makeSegment(icons::key, QStringLiteral("SSH key"), segments);
    _keySegment->setObjectName(QStringLiteral("keySegment"));
    _agentSegment = makeSegment(icons::vpnKey, QStringLiteral("SSH agent"), segments);
    _agentSegment->setObjectName(QStringLiteral("agentSegment"));
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(_passwordSegment);
    group->addButton(_keySegment);
    group->addButton(_agentSegment);
    segmentRow->addWidget(_passwordSegment);
    segmentRow->addWidget(_keySegment);
    segmentRow->addWidget(_agentSegment);
    frame.content->addWidget(segments);

    // SSH agent type: nothing to fill in.
    _agentGroup = new QWidget(col);
    auto* agentColumn = new QVBoxLayout(_agentGroup);
    agentColumn->setContentsMargins(0, 0, 0, 0);
    auto* agentNote = new ElidedLabel(
        QStringLiteral("Signs in with the keys your running SSH agent holds. The keys stay in the agent; "
                       "nothing of them is stored in the vault."),
        0, _agentGroup);
    agentNote->setObjectName(QStringLiteral("agentNote"));
    agentNote->setFont(uiFont(13));
    agentNote->setColor(colors::muted);
    agentColumn->addWidget(agentNote);
    frame.content->addWidget(_agentGroup);

    // Password type.
    _passwordGroup = new QWidget(col);
    auto* passwordColumn = new QVBoxLayout(_passwordGroup);
    passwordColumn->setContentsMargins(0, 0, 0, 0);
    _password = new TextField(QStringLiteral("Password"), _passwordGroup);
    _password->setObjectName(QStringLiteral("passwordField"));
    _password->setObscurable(true);
    _password->input()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                            Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
    // Used exactly as typed: a password of spaces is a password.
    _password->setValidator([](const QString& text) -> std::optional<QString> {
        if (text.isEmpty())
            return QStringLiteral("Password is required");
        return std::nullopt;
    });
    passwordColumn->addWidget(_password);
    frame.content->addWidget(_passwordGroup);

    // Key type.
    _keyGroup = new QWidget(col);
    auto* keyColumn = new QVBoxLayout(_keyGroup);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(14);
    _key = new TextArea(QStringLiteral("Private key"), _keyGroup);
    _key->setObjectName(QStringLiteral("privateKeyField"));
    _key->setHint(QLatin1String(sshkey::kPemBegin));
    _key->setTextFont(monoFont(12));
    _key->setLineRange(5, 9);
    _key->setWrapAnywhere(true);
    _key->input()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                       Qt::ImhNoAutoUppercase);
    _key->setValidator([](const QString& text) -> std::optional<QString> {
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty())
            return QStringLiteral("Paste your private key");
        if (!trimmed.contains(QLatin1String("PRIVATE KEY")))
            return QStringLiteral("That does not look like a PEM/OpenSSH key");
        return std::nullopt;
    });
    _key->setMaskable(QStringLiteral("private key"));
    _loadFile =
        new QPushButton(makeIcon(kFolderOpenGlyph, colors::primary), QStringLiteral("Load from file\u2026"));
    _loadFile->setObjectName(QStringLiteral("loadFileButton"));
    makeTextButton(_loadFile);
    _loadFile->setAutoDefault(false);
    _key->addLabelAction(_loadFile);
    keyColumn->addWidget(_key);

    _publicKey = new TextArea(QStringLiteral("Public key (optional)"), _keyGroup);
    _publicKey->setObjectName(QStringLiteral("publicKeyField"));
    _publicKey->setHint(QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA\u2026 user@host"));
    _publicKey->setHelpText(QStringLiteral("Leave empty to derive it from an OpenSSH private key."));
    _publicKey->setTextFont(monoFont(12));
    _publicKey->setLineRange(2, 4);
    _publicKey->setWrapAnywhere(true);
    _publicKey->input()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _publicKey->setValidator([](const QString& text) -> std::optional<QString> {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty() && !isPublicKeyLine(trimmed))
            return QStringLiteral("Paste a line like ssh-ed25519 AAAA\u2026");
        return std::nullopt;
    });
    keyColumn->addWidget(_publicKey);

    _keyErrorLabel = new TextLabel(_keyGroup);
    _keyErrorLabel->setObjectName(QStringLiteral("keyError"));
    _keyErrorLabel->setWordWrap(true);
    _keyErrorLabel->setFont(uiFont(12));
    _keyErrorLabel->setContentsMargins(16, 0, 4, 0);
    setTextColor(_keyErrorLabel, colors::error);
    keyColumn->addWidget(_keyErrorLabel);

    _passphrase = new TextField(QStringLiteral("Key passphrase (optional)"), _keyGroup);
    _passphrase->setObjectName(QStringLiteral("passphraseField"));
    _passphrase->input()->setEchoMode(QLineEdit::Password);
    _passphrase->input()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                              Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
    keyColumn->addWidget(_passphrase);

    _export =
        new QPushButton(makeIcon(icons::share, colors::primary), QStringLiteral("Export keys"), _keyGroup);
    _export->setObjectName(QStringLiteral("exportButton"));
    makeTextButton(_export);
    _export->setAutoDefault(false);
    keyColumn->addWidget(_export, 0, Qt::AlignLeft);
    frame.content->addWidget(_keyGroup);

    auto* note = makeMutedText(
        QStringLiteral("Stored encrypted with your vault key. The sync server only receives ciphertext."),
        col, 13);
    note->setObjectName(QStringLiteral("vaultNote"));
    frame.content->addWidget(note);

    _cancel = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel->setObjectName(QStringLiteral("cancelButton"));
    makeTextButton(_cancel);
    _cancel->setAutoDefault(false);
    _saveButton = new BusyButton(QStringLiteral("Save"), QString(), BusyButton::Mode::ReplaceLabel, 18, this);
    _saveButton->setObjectName(QStringLiteral("saveButton"));
    _saveButton->setAutoDefault(false);
    frame.actions->addWidget(_cancel);
    frame.actions->addWidget(_saveButton);

    // Initial values: the fields are all filled, whatever the type.
    if (_old) {
        _label->setText(_old->label);
        _password->setText(_old->password.value_or(QString()));
        _key->setText(_old->privateKeyPem.value_or(QString()));
        _publicKey->setText(_old->publicKey.value_or(QString()));
        _passphrase->setText(_old->passphrase.value_or(QString()));
        _type = _old->type;
    }
    // A stored private key stays hidden until the user reveals it.
    _key->setMasked(true);
    _password->setObscured(true);

    connect(_passwordSegment, &QPushButton::clicked, this, [this] { setType(IdentityType::Password); });
    connect(_keySegment, &QPushButton::clicked, this, [this] { setType(IdentityType::Key); });
    connect(_agentSegment, &QPushButton::clicked, this, [this] { setType(IdentityType::Agent); });
    connect(_cancel, &QPushButton::clicked, this, &IdentityEditorDialog::reject);
    connect(_saveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(_loadFile, &QPushButton::clicked, this, [this] { loadPrivateKeyFile(); });
    connect(_export, &QPushButton::clicked, this, [this] {
        // The identity as stored, not the values being edited.
        if (_old)
            showExportKeysDialog(_scope, _clipboard, this, *_old);
    });
    for (TextField* field : {_label, _password, _passphrase})
        connect(field, &TextField::submitted, this, [this] { save(); });
    auto* saveKeys = new QShortcut(QKeySequence::Save, this);
    connect(saveKeys, &QShortcut::activated, this, [this] { save(); });

    refresh();
}

void IdentityEditorDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    _label->input()->setFocus(Qt::OtherFocusReason);
}

void IdentityEditorDialog::setType(IdentityType type) {
    // Switching keeps every field and every message as it is.
    _type = type;
    refresh();
}

void IdentityEditorDialog::reject() {
    if (!_saving)
        QDialog::reject();
}

void IdentityEditorDialog::refresh() {
    const bool key = _type == IdentityType::Key;
    const bool agent = _type == IdentityType::Agent;
    _passwordSegment->setChecked(!key && !agent);
    _keySegment->setChecked(key);
    _agentSegment->setChecked(agent);
    _passwordGroup->setVisible(!key && !agent);
    _keyGroup->setVisible(key);
    _agentGroup->setVisible(agent);
    _export->setVisible(key && _old && _old->type == IdentityType::Key);
    _keyErrorLabel->setVisible(_keyError.has_value());
    _keyErrorLabel->setText(_keyError.value_or(QString()));
    _saveButton->setBusy(_saving);
    _cancel->setEnabled(!_saving);
}

bool IdentityEditorDialog::validate() {
    QWidget* firstFailed = nullptr;
    const auto check = [&firstFailed](bool ok, QWidget* field) {
        if (!ok && !firstFailed)
            firstFailed = field;
    };
    check(_label->validate(), _label);
    // The fields of the type not chosen are never validated.
    if (_type == IdentityType::Password) {
        check(_password->validate(), _password);
    } else if (_type == IdentityType::Key) {
        check(_key->validate(), _key);
        check(_publicKey->validate(), _publicKey);
    }
    if (firstFailed)
        firstFailed->setFocus(Qt::OtherFocusReason);
    return firstFailed == nullptr;
}

QCoro::Task<void> IdentityEditorDialog::save() {
    if (_saving)
        co_return;
    if (!validate())
        co_return;
    _keyError.reset();
    refresh();

    AppController& controller = _scope.controller;
    const qint64 now = controller.clock().nowMillis();
    const bool isKey = _type == IdentityType::Key;
    const QString privateKey = _key->text().trimmed();
    const QString publicKey = _publicKey->text().trimmed();
    const bool sameKey = _old && isKey && _old->privateKeyPem.value_or(QString()).trimmed() == privateKey;
    const bool samePub = publicKey == (_old ? _old->publicKey.value_or(QString()).trimmed() : QString());

    std::optional<QString> storedPublicKey;
    std::optional<QString> storedFingerprint;
    if (isKey && !publicKey.isEmpty()) {
        if (sameKey && samePub) {
            storedPublicKey = _old->publicKey;
            storedFingerprint = _old->publicKeyFingerprint;
        } else {
            // Only an OpenSSH private key carries its public blob; any other (PEM) key
            // accepts any well-formed line.
            const std::optional<SshPublicKeyInfo> info = tryExtractOpenSshPublicKey(privateKey);
            const std::optional<QByteArray> blob = publicKeyBlob(publicKey);
            if (info && (!blob || *blob != info->keyBlob)) {
                _keyError = QStringLiteral("The public key does not match the private key.");
                refresh();
                co_return;
            }
            try {
                storedFingerprint = sshFingerprintFromLine(publicKey);
            } catch (const FormatError&) {
                _keyError = QStringLiteral("That does not look like an SSH public key.");
                refresh();
                co_return;
            } catch (...) {
                co_return;
            }
            storedPublicKey = publicKey;
        }
    } else if (isKey && sameKey && samePub) {
        // Neither had a public key: keep what was stored, as it was.
        storedPublicKey = _old->publicKey;
        storedFingerprint = _old->publicKeyFingerprint;
    }

    // Keys of newer versions in the record as read are kept; every field this form
    // owns is set below.
    Identity identity;
    if (_old)
        identity.otherKeys = _old->otherKeys;
    identity.id = _old ? _old->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    identity.label = _label->text().trimmed();
    identity.type = _type;
    if (isKey) {
        identity.privateKeyPem = privateKey;
        if (!_passphrase->text().isEmpty())
            identity.passphrase = _passphrase->text();
        identity.publicKey = storedPublicKey;
        identity.publicKeyFingerprint = storedFingerprint;
    } else if (_type == IdentityType::Password) {
        identity.password = _password->text();
    }
    identity.createdAt = _old ? _old->createdAt : now;
    identity.updatedAt = now;

    _saving = true;
    refresh();
    QPointer<IdentityEditorDialog> self(this);
    Notices& notices = _scope.notices;
    std::optional<QString> failure;
    try {
        QCoro::Task<Identity> saving = controller.saveIdentity(std::move(identity));
        co_await std::move(saving);
    } catch (const std::exception& e) {
        failure = QStringLiteral("Could not save identity: ") + errorText(e);
    }
    if (!self)
        co_return;
    _saving = false;
    if (!failure) {
        refresh();
        // Last: whoever waits for this dialog resumes inside accept().
        accept();
        co_return;
    }
    notices.show(*failure);
    refresh();
}

QCoro::Task<void> IdentityEditorDialog::loadPrivateKeyFile() {
    QPointer<IdentityEditorDialog> self(this);
    FileRequest request{QStringLiteral("Load private key"), sshFolder(), {}};
    QCoro::Task<std::optional<QString>> asking = _scope.prompts.chooseFile(this, std::move(request));
    const std::optional<QString> path = co_await std::move(asking);
    if (!self || !path)
        co_return;
    const KeyFileResult result = readKeyFile(*path);
    if (!result.text) {
        _key->setErrorText(result.error);
        co_return;
    }
    _key->setText(*result.text);
    // What was read from a file is not shown until the user asks.
    _key->setMasked(true);
    _key->setErrorText(std::nullopt);
}

QCoro::Task<void> showIdentityEditor(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                     std::optional<Identity> identity) {
    auto* dialog = new IdentityEditorDialog(scope, clipboard, std::move(identity), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
