#include "ui/screens/key_dialogs.h"

#include "common/errors.h"
#include "controller/app_controller.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/dialog_frame.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_field.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QCoroFuture>
#include <QFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QUuid>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

namespace velmor::ui {

namespace {

const QString kBullets = QString(24, QChar(0x2022));

// Border and padding of a key box, per side.
constexpr int kBoxPadX = 12 + 1;
constexpr int kBoxPadY = 9 + 1;

// A bordered, rounded box of selectable text that wraps anywhere (key lines have no
// spaces to break at) and is exactly as tall as its text at a known width.
class KeyTextBox final : public QTextEdit {
public:
    KeyTextBox(int width, QWidget* parent) : QTextEdit(parent), _width(width) {
        setObjectName(QStringLiteral("keyText"));
        setReadOnly(true);
        setAcceptRichText(false);
        setUndoRedoEnabled(false);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFocusPolicy(Qt::ClickFocus);
        setFixedWidth(width);
        document()->setDocumentMargin(0);
        setStyleSheet(QStringLiteral("QTextEdit#keyText { background: %1; border: 1px solid %2; "
                                     "border-radius: 10px; padding: 9px 12px; }")
                          .arg(css(colors::background), css(colors::border)));
    }

    void setContent(const QString& text, const QFont& font, const QColor& color, bool selectable) {
        setFont(font);
        document()->setDefaultFont(font);
        QPalette p = palette();
        p.setColor(QPalette::Text, color);
        setPalette(p);
        setTextColor(color);
        setPlainText(text);
        setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                           : Qt::NoTextInteraction);
        fit();
    }

private:
    void fit() {
        QTextDocument measure;
        measure.setDocumentMargin(0);
        measure.setDefaultFont(font());
        QTextOption option = measure.defaultTextOption();
        option.setWrapMode(QTextOption::WrapAnywhere);
        measure.setDefaultTextOption(option);
        measure.setPlainText(toPlainText());
        measure.setTextWidth(_width - 2 * kBoxPadX);
        setFixedHeight(static_cast<int>(std::ceil(measure.size().height())) + 2 * kBoxPadY + 2);
    }

    int _width;
};

void noAutoDefault(std::initializer_list<QPushButton*> buttons) {
    // Enter is handled by the dialogs themselves, so it never presses two things.
    for (QPushButton* button : buttons) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

} // namespace

// ---- Generate-key dialog ----

GenerateKeyDialog::GenerateKeyDialog(AppScope& scope, QWidget* parent, KeyGenerator generator)
    : QDialog(parent), _scope(scope), _generator(std::move(generator)) {
    setObjectName(QStringLiteral("generateKeyDialog"));
    if (!_generator)
        _generator = generateEd25519KeyAsync;
    DialogFrame frame = makeDialogFrame(this, QStringLiteral("Generate SSH key"), 440);

    _label = new TextField(QStringLiteral("Key label"), frame.contentWidget);
    _label->setObjectName(QStringLiteral("keyLabelField"));
    _label->setText(QStringLiteral("Ed25519 key"));
    frame.content->addWidget(_label);
    frame.content->addWidget(makeMutedText(
        QStringLiteral("Creates a modern Ed25519 key pair on this device. The private key is stored inside "
                       "your encrypted vault and synced as ciphertext; the public key is shown once for "
                       "installation."),
        frame.contentWidget));
    _errorLabel = new TextLabel(frame.contentWidget);
    _errorLabel->setObjectName(QStringLiteral("errorText"));
    _errorLabel->setWordWrap(true);
    _errorLabel->setFont(uiFont(12));
    _errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(_errorLabel, colors::error);
    frame.content->addWidget(_errorLabel);

    _cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    _cancelButton->setObjectName(QStringLiteral("cancelButton"));
    makeTextButton(_cancelButton);
    _generateButton = new BusyButton(QStringLiteral("Generate"), icons::autoAwesome,
                                     BusyButton::Mode::ReplaceIcon, 15, this);
    _generateButton->setObjectName(QStringLiteral("generateButton"));
    noAutoDefault({_cancelButton, _generateButton});
    frame.actions->addWidget(_cancelButton);
    frame.actions->addWidget(_generateButton);

    connect(_cancelButton, &QPushButton::clicked, this, &GenerateKeyDialog::reject);
    connect(_generateButton, &QPushButton::clicked, this, [this] { generate(); });
    connect(_label, &TextField::submitted, this, [this] { generate(); });
    refresh();
}

void GenerateKeyDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    _label->input()->setFocus(Qt::OtherFocusReason);
}

void GenerateKeyDialog::reject() {
    if (!_generating)
        QDialog::reject();
}

void GenerateKeyDialog::refresh() {
    _errorLabel->setVisible(_error.has_value());
    _errorLabel->setText(_error.value_or(QString()));
    _generateButton->setBusy(_generating);
    _cancelButton->setEnabled(!_generating);
    _label->input()->setReadOnly(_generating);
}

QCoro::Task<void> GenerateKeyDialog::generate() {
    if (_generating)
        co_return;
    const QString label = _label->text().trimmed();
    if (label.isEmpty()) {
        _error = QStringLiteral("Give the key a label.");
        refresh();
        co_return;
    }
    _generating = true;
    _error.reset();
    refresh();

    QPointer<GenerateKeyDialog> self(this);
    AppController& controller = _scope.controller;
    std::optional<GeneratedSshKey> made;
    std::optional<QString> failure;
    try {
        // Named, not temporaries of the co_await: GCC 12 would destroy them twice.
        QCoro::Task<GeneratedSshKey> generating = _generator(label);
        GeneratedSshKey key = co_await std::move(generating);
        // The identity is built only once the key exists: a failed generation saves nothing.
        const qint64 now = controller.clock().nowMillis();
        Identity identity;
        identity.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        identity.label = label;
        identity.type = IdentityType::Key;
        identity.privateKeyPem = key.privateKeyText;
        identity.publicKey = key.publicKeyLine;
        identity.publicKeyFingerprint = key.fingerprint;
        identity.createdAt = now;
        identity.updatedAt = now;
        QCoro::Task<Identity> saving = controller.saveIdentity(std::move(identity));
        co_await std::move(saving);
        made = std::move(key);
    } catch (const std::exception& e) {
        failure = QStringLiteral("Could not generate the key: ") + errorText(e);
    }
    if (!self)
        co_return;
    _generating = false;
    if (made) {
        _key = std::move(made);
        refresh();
        emit generated(*_key);
        // Last: whoever waits for this dialog resumes inside accept().
        accept();
        co_return;
    }
    _error = failure;
    refresh();
}

// ---- Public key dialog ----

PublicKeyDialog::PublicKeyDialog(AppScope& scope, SecureClipboard& clipboard, GeneratedSshKey key,
                                 QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("publicKeyDialog"));
    constexpr int kWidth = 560;
    DialogFrame frame = makeDialogFrame(this, QStringLiteral("SSH key generated"), kWidth);
    frame.content->addWidget(makeMutedText(
        QStringLiteral("The key is saved in your encrypted vault and synced to your server. Add this public "
                       "key to ~/.ssh/authorized_keys on the host you want to access."),
        frame.contentWidget));

    auto* box = new KeyTextBox(kWidth, frame.contentWidget);
    box->setObjectName(QStringLiteral("publicKeyLine"));
    box->setContent(key.publicKeyLine, monoFont(11.5), colors::onSurface, true);
    frame.content->addWidget(box);
    _line = box;

    _fingerprint = new TextLabel(key.fingerprint, frame.contentWidget);
    _fingerprint->setObjectName(QStringLiteral("fingerprint"));
    _fingerprint->setFont(monoFont(11));
    _fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(_fingerprint, colors::muted);
    frame.content->addWidget(_fingerprint);

    _done = new QPushButton(QStringLiteral("Done"), this);
    _done->setObjectName(QStringLiteral("doneButton"));
    makeTextButton(_done);
    _copy = new QPushButton(makeIcon(icons::contentCopy, Qt::white), QStringLiteral("Copy public key"), this);
    _copy->setObjectName(QStringLiteral("copyButton"));
    makeFilledButton(_copy);
    noAutoDefault({_done, _copy});
    frame.actions->addWidget(_done);
    frame.actions->addWidget(_copy);

    connect(_done, &QPushButton::clicked, this, &QDialog::accept);
    // Copying does not close the dialog; the notice shows at the bottom of the window.
    connect(_copy, &QPushButton::clicked, this, [&scope, &clipboard, line = key.publicKeyLine] {
        clipboard.copyText(line);
        scope.notices.show(QStringLiteral("Public key copied"), 4000);
    });
}

// ---- Export block and dialog ----

KeyExportBlock::KeyExportBlock(Fields fields, int width, QWidget* parent)
    : QWidget(parent), _fields(std::move(fields)), _width(width), _title(new TextLabel(this)),
      _toggle(new IconButton(icons::visibility, QString(), this, 18, colors::muted)),
      _copy(new IconButton(icons::contentCopy, QString(), this, 18, colors::muted)) {
    setObjectName(QStringLiteral("keyExportBlock"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(2);
    _title->setFont(uiFont(13, QFont::DemiBold));
    header->addWidget(_title, 1, Qt::AlignVCenter);
    _toggle->setObjectName(QStringLiteral("toggleButton"));
    _copy->setObjectName(QStringLiteral("copyButton"));
    header->addWidget(_toggle, 0, Qt::AlignVCenter);
    header->addWidget(_copy, 0, Qt::AlignVCenter);
    _column->addLayout(header);
    connect(_toggle, &QToolButton::clicked, this, [this] {
        if (_fields.onToggleMask)
            _fields.onToggleMask();
    });
    connect(_copy, &QToolButton::clicked, this, [this] {
        if (_fields.onCopy)
            _fields.onCopy();
    });
    rebuild();
}

void KeyExportBlock::setFields(Fields fields) {
    _fields = std::move(fields);
    rebuild();
}

bool KeyExportBlock::showsEmptyText() const {
    return !_fields.value || _fields.value->isEmpty();
}

QString KeyExportBlock::shownText() const {
    if (showsEmptyText())
        return _fields.emptyText;
    return _fields.masked ? kBullets : *_fields.value;
}

void KeyExportBlock::rebuild() {
    _title->setText(_fields.title);
    _toggle->setVisible(static_cast<bool>(_fields.onToggleMask));
    // Masked: the open eye reveals; shown: the crossed-out eye hides.
    _toggle->setGlyph(_fields.masked ? icons::visibility : icons::visibilityOff);
    const QString toggleTip =
        (_fields.masked ? QStringLiteral("Reveal ") : QStringLiteral("Hide ")) + _fields.title;
    _toggle->setToolTip(toggleTip);
    _toggle->setAccessibleName(toggleTip);
    _copy->setVisible(static_cast<bool>(_fields.onCopy));
    const QString copyTip = QStringLiteral("Copy ") + _fields.title.toLower();
    _copy->setToolTip(copyTip);
    _copy->setAccessibleName(copyTip);

    // A new box each time: no selection of a revealed key survives hiding it, and the
    // height follows the new text.
    if (_box) {
        _column->removeWidget(_box);
        _box->hide();
        _box->deleteLater();
    }
    auto* box = new KeyTextBox(_width, this);
    if (showsEmptyText())
        box->setContent(_fields.emptyText, uiFont(13), colors::muted, false);
    else
        box->setContent(shownText(), monoFont(11), colors::onSurface, true);
    _column->addWidget(box);
    _box = box;
}

ExportKeysDialog::ExportKeysDialog(AppScope& scope, SecureClipboard& clipboard, Identity identity,
                                   QWidget* parent)
    : QDialog(parent), _scope(scope), _clipboard(clipboard), _identity(std::move(identity)) {
    setObjectName(QStringLiteral("exportKeysDialog"));
    constexpr int kWidth = 560;
    DialogFrame frame = makeDialogFrame(this, QStringLiteral("Export SSH keys"), kWidth, true);

    auto* label = new TextLabel(_identity.label, frame.contentWidget);
    label->setObjectName(QStringLiteral("identityLabel"));
    label->setFont(uiFont(15, QFont::DemiBold));
    label->setWordWrap(true);
    frame.content->addWidget(label);

    _public = new KeyExportBlock({}, kWidth, frame.contentWidget);
    _public->setObjectName(QStringLiteral("publicKeyBlock"));
    frame.content->addWidget(_public);

    _fingerprint = new TextLabel(_identity.publicKeyFingerprint.value_or(QString()), frame.contentWidget);
    _fingerprint->setObjectName(QStringLiteral("fingerprint"));
    _fingerprint->setFont(monoFont(11));
    _fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(_fingerprint, colors::muted);
    _fingerprint->setVisible(!_identity.publicKeyFingerprint.value_or(QString()).isEmpty());
    frame.content->addWidget(_fingerprint);

    frame.content->addSpacing(6);
    _private = new KeyExportBlock({}, kWidth, frame.contentWidget);
    _private->setObjectName(QStringLiteral("privateKeyBlock"));
    frame.content->addWidget(_private);

    auto* warning = new TextLabel(
        QStringLiteral("Treat the private key like a password: anyone who has it can sign in to every host "
                       "that trusts it. Copy it only to a trusted destination and clear your clipboard "
                       "afterwards."),
        frame.contentWidget);
    warning->setObjectName(QStringLiteral("warningText"));
    warning->setWordWrap(true);
    warning->setFont(uiFont(13));
    setTextColor(warning, colors::error);
    frame.content->addWidget(warning);

    _done = new QPushButton(QStringLiteral("Done"), this);
    _done->setObjectName(QStringLiteral("doneButton"));
    makeTextButton(_done);
    noAutoDefault({_done});
    frame.actions->addWidget(_done);
    connect(_done, &QPushButton::clicked, this, &QDialog::accept);
    refresh();
}

void ExportKeysDialog::refresh() {
    const QString publicKey = _identity.publicKey.value_or(QString());
    KeyExportBlock::Fields pub;
    pub.title = QStringLiteral("Public key");
    pub.value = _identity.publicKey;
    pub.emptyText = QStringLiteral("No public key stored. OpenSSH private keys (") +
                    QLatin1String(sshkey::kPemBegin) +
                    QStringLiteral(") keep the public half in their header, so saving one fills this in "
                                   "automatically.");
    if (!publicKey.isEmpty())
        pub.onCopy = [this, publicKey] {
            _copy(publicKey, QStringLiteral("Public key copied"), false);
        };
    _public->setFields(std::move(pub));

    const QString privateKey = _identity.privateKeyPem.value_or(QString()).trimmed();
    KeyExportBlock::Fields priv;
    priv.title = QStringLiteral("Private key");
    if (!privateKey.isEmpty())
        priv.value = privateKey;
    priv.emptyText = QStringLiteral("No private key stored for this identity.");
    priv.masked = !_revealPrivate;
    priv.onToggleMask = [this] {
        _revealPrivate = !_revealPrivate;
        refresh();
    };
    // Copied in trimmed form, masked or not.
    if (!privateKey.isEmpty())
        priv.onCopy = [this, privateKey] {
            _copy(privateKey, QStringLiteral("Private key copied"), true);
        };
    _private->setFields(std::move(priv));
}

void ExportKeysDialog::_copy(const QString& text, const QString& notice, bool secret) {
    if (secret)
        _clipboard.copySecret(text);
    else
        _clipboard.copyText(text);
    _scope.notices.show(notice, 4000);
}

// ---- Openers ----

QCoro::Task<void> showGenerateKeyDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                        KeyGenerator generator) {
    QPointer<QWidget> caller(parent);
    auto* dialog = new GenerateKeyDialog(scope, parent, std::move(generator));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Taken when it is made: the dialog may be gone by the time the wait resumes.
    std::optional<GeneratedSshKey> key;
    QObject::connect(dialog, &GenerateKeyDialog::generated, dialog,
                     [&key](const GeneratedSshKey& made) { key = made; });
    const int result = co_await awaitDialog(dialog);
    if (result != QDialog::Accepted || !key || !caller)
        co_return;
    QCoro::Task<void> shown = showPublicKeyDialog(scope, clipboard, caller, *key);
    co_await std::move(shown);
}

QCoro::Task<void> showPublicKeyDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                      GeneratedSshKey key) {
    auto* dialog = new PublicKeyDialog(scope, clipboard, std::move(key), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

QCoro::Task<void> showExportKeysDialog(AppScope& scope, SecureClipboard& clipboard, QWidget* parent,
                                       Identity identity) {
    auto* dialog = new ExportKeysDialog(scope, clipboard, std::move(identity), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
