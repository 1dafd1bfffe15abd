#include "ui/elements/prompts.h"

#include "ui/theme/theme.h"

#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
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
    auto* title = new QLabel(request.title, dialog);
    title->setFont(uiFont(20, QFont::DemiBold));
    auto* text = new QLabel(request.text, dialog);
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
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    const int result = co_await awaitDialog(dialog);
    co_return result == QDialog::Accepted;
}

} // namespace velmor::ui

#include "prompts.moc"
