#include "ui/screens/transfer_prompts.h"

#include "ui/elements/prompts.h"
#include "ui/theme/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor::ui {

QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> askConflict(QWidget* parent, QString name) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("conflictPrompt"));
    dialog->setWindowTitle(QStringLiteral("File already exists"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("“%1” already exists").arg(name), dialog);
    title->setFont(uiFont(17, QFont::DemiBold));
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* text = new QLabel(QStringLiteral("Replace it, skip this file, or keep both with a numbered name?"), dialog);
    text->setWordWrap(true);
    setTextColor(text, colors::muted);
    layout->addWidget(text);
    auto* all = new QCheckBox(QStringLiteral("Apply to all"), dialog);
    all->setObjectName(QStringLiteral("applyToAll"));
    layout->addWidget(all);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto choice = std::make_shared<std::optional<ConflictChoice>>();
    auto applyAll = std::make_shared<bool>(false);
    const std::pair<const char*, ConflictChoice> options[] = {
        {"Skip", ConflictChoice::Skip}, {"Keep both", ConflictChoice::KeepBoth}, {"Overwrite", ConflictChoice::Overwrite}};
    for (const auto& [label, value] : options) {
        auto* b = new QPushButton(QString::fromLatin1(label), dialog);
        b->setObjectName(QStringLiteral("conflict") + QString::fromLatin1(label).remove(QLatin1Char(' ')));
        QObject::connect(b, &QPushButton::clicked, dialog, [d = dialog.data(), choice, applyAll, all, v = value] {
            *choice = v;
            *applyAll = all->isChecked();
            d->accept();
        });
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    co_await awaitDialog(dialog);
    if (!*choice)
        co_return std::nullopt;
    co_return std::make_pair(**choice, *applyAll);
}

} // namespace velmor::ui
