#include "ui/elements/prompts.h"

#include "ui/elements/text_field.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QCoroSignal>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

// Turns "finished or destroyed" into one signal that fires exactly once.
class DialogWatch : public QObject {
    Q_OBJECT
public:
    explicit DialogWatch(QDialog* dialog) {
        connect(dialog, &QDialog::finished, this, &DialogWatch::finish);
        connect(dialog, &QObject::destroyed, this, [this] { finish(QDialog::Rejected); });
    }
signals:
    void done(int result);

private:
    void finish(int result) {
        if (_fired)
            return;
        _fired = true;
        emit done(result);
    }
    bool _fired = false;
};

} // namespace

QCoro::Task<int> awaitDialog(QDialog* dialog) {
    DialogWatch watch(dialog);
    dialog->open();
    const auto result = co_await qCoro(&watch, &DialogWatch::done);
    co_return result;
}

QCoro::Task<bool> DialogPrompts::confirm(QWidget* parent, ConfirmRequest request) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(request.title);
    dialog->setModal(true);
    dialog->setMinimumWidth(380);
    dialog->setMaximumWidth(480);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* title = new TextLabel(request.title, dialog);
    title->setFont(uiFont(20, QFont::DemiBold));
    auto* text = new TextLabel(request.text, dialog);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(css(colors::muted)));
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(request.cancelLabel, dialog);
    makeTextButton(cancel);
    auto* ok = new QPushButton(request.confirmLabel, dialog);
    makeFilledButton(ok);
    // These questions guard deletions and erasures: Enter must not confirm them, so
    // the safe answer is the default and has the focus.
    ok->setAutoDefault(false);
    cancel->setDefault(true);
    cancel->setFocus();
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    const int result = co_await awaitDialog(dialog);
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<QString>> Prompts::chooseFile(QWidget*, FileRequest) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DialogPrompts::chooseFile(QWidget* parent, FileRequest request) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent, request.title, request.directory);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Key files are often hidden ones in hidden folders (~/.ssh/id_ed25519).
    dialog->setFilter(dialog->filter() | QDir::Hidden);
    if (!request.nameFilters.isEmpty())
        dialog->setNameFilters(request.nameFilters);
    // Read when the choice is made: the dialog deletes itself once it has closed.
    std::optional<QString> chosen;
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [&chosen](const QString& file) { chosen = file; });
    const int result = co_await awaitDialog(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return chosen;
}

QCoro::Task<std::optional<QString>> Prompts::askPassword(QWidget*, PasswordRequest) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DialogPrompts::askPassword(QWidget* parent, PasswordRequest request) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("passwordPrompt"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(request.title);
    dialog->setModal(true);
    dialog->setMinimumWidth(400);
    dialog->setMaximumWidth(520);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(6);
    auto* title = new TextLabel(request.title, dialog);
    title->setObjectName(QStringLiteral("promptTitle"));
    title->setFont(uiFont(20, QFont::DemiBold));
    layout->addWidget(title);
    if (!request.detail.isEmpty()) {
        auto* detail = new TextLabel(request.detail, dialog);
        detail->setObjectName(QStringLiteral("promptDetail"));
        detail->setFont(monoFont(12.5));
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        setTextColor(detail, colors::muted);
        layout->addWidget(detail);
    }
    layout->addSpacing(14);

    auto* field = new TextField(request.fieldLabel, dialog);
    field->setObjectName(QStringLiteral("passwordField"));
    field->setObscurable(true);
    QLineEdit* input = field->input();
    // A secret: no suggestions, no corrections, no input-method composition history.
    input->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    input->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    layout->addWidget(field);
    layout->addSpacing(6);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(request.cancelLabel, dialog);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    makeTextButton(cancel);
    auto* ok = new QPushButton(request.confirmLabel, dialog);
    ok->setObjectName(QStringLiteral("confirmButton"));
    makeFilledButton(ok);
    // Enter belongs to the field (it submits); no button is pressed by it on its own.
    cancel->setAutoDefault(false);
    ok->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    const auto submit = [dialog, input] {
        if (dialog && !input->text().isEmpty())
            dialog->accept();
    };
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, submit);
    QObject::connect(field, &TextField::submitted, dialog, submit);
    input->setFocus(Qt::OtherFocusReason);

    // Read the text before the dialog deletes itself on close.
    auto text = std::make_shared<QString>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [text, input] { *text = input->text(); });
    const int result = co_await awaitDialog(dialog);
    if (result != QDialog::Accepted || text->isEmpty())
        co_return std::nullopt;
    co_return *text;
}

} // namespace velmor::ui

#include "prompts.moc"
