#include "ui/screens/file_prompts.h"

#include "ui/elements/prompts.h"
#include "ui/elements/text_field.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

// A dialog of the app's look: its column layout, with the title at the top and a
// muted text under it when there is one.
QVBoxLayout* frame(QDialog* dialog, const QString& title, const QString& text) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setMinimumWidth(400);
    dialog->setMaximumWidth(560);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* heading = new TextLabel(title, dialog);
    heading->setObjectName(QStringLiteral("promptTitle"));
    heading->setFont(uiFont(20, QFont::DemiBold));
    heading->setWordWrap(true);
    layout->addWidget(heading);
    if (!text.isEmpty()) {
        auto* detail = new TextLabel(text, dialog);
        detail->setObjectName(QStringLiteral("promptText"));
        detail->setWordWrap(true);
        setTextColor(detail, colors::muted);
        layout->addWidget(detail);
    }
    return layout;
}

} // namespace

QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> askConflict(QWidget* parent, QString name) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("conflictPrompt"));
    QVBoxLayout* layout =
        frame(dialog, QStringLiteral("“%1” already exists").arg(name),
              QStringLiteral("Replace it, skip this file, or keep both with a numbered name?"));
    dialog->setWindowTitle(QStringLiteral("File already exists"));
    auto* all = new QCheckBox(QStringLiteral("Apply to all"), dialog);
    all->setObjectName(QStringLiteral("applyToAll"));
    all->setToolTip(QStringLiteral("The same answer for the other files of this transfer"));
    layout->addWidget(all);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto choice = std::make_shared<std::optional<ConflictChoice>>();
    auto applyAll = std::make_shared<bool>(false);
    const std::pair<const char*, ConflictChoice> options[] = {{"Skip", ConflictChoice::Skip},
                                                              {"Keep both", ConflictChoice::KeepBoth},
                                                              {"Overwrite", ConflictChoice::Overwrite}};
    for (const auto& [label, value] : options) {
        auto* b = new QPushButton(QString::fromLatin1(label), dialog);
        b->setObjectName(QStringLiteral("conflict") + QString::fromLatin1(label).remove(QLatin1Char(' ')));
        QObject::connect(b, &QPushButton::clicked, dialog,
                         [d = dialog.data(), choice, applyAll, all, v = value] {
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

QCoro::Task<std::optional<QString>> askText(QWidget* parent, TextRequest request) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("textPrompt"));
    QVBoxLayout* layout = frame(dialog, request.title, request.text);
    auto* field = new TextField(request.fieldLabel, dialog);
    field->setObjectName(QStringLiteral("promptField"));
    field->setText(request.value);
    layout->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    makeTextButton(cancel);
    auto* ok = new QPushButton(request.confirmLabel, dialog);
    ok->setObjectName(QStringLiteral("confirmButton"));
    makeFilledButton(ok);
    cancel->setAutoDefault(false);
    ok->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(field, &TextField::submitted, dialog, &QDialog::accept);
    field->input()->selectAll();
    field->input()->setFocus(Qt::OtherFocusReason);
    // Read before the dialog deletes itself on close.
    auto text = std::make_shared<QString>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [text, field] { *text = field->text(); });
    const int result = co_await awaitDialog(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *text;
}

QCoro::Task<void> showTransferNotes(QWidget* parent, QString name, TransferState state) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("transferNotes"));
    QStringList counts;
    if (state.skippedEntries > 0)
        counts.append(state.skippedEntries == 1
                          ? QStringLiteral("1 entry was skipped")
                          : QStringLiteral("%1 entries were skipped").arg(state.skippedEntries));
    if (state.renamedEntries > 0)
        counts.append(state.renamedEntries == 1
                          ? QStringLiteral("1 was saved under another name")
                          : QStringLiteral("%1 were saved under another name").arg(state.renamedEntries));
    QVBoxLayout* layout = frame(dialog, QStringLiteral("“%1”").arg(name),
                                counts.join(QStringLiteral(" and ")) + QLatin1Char('.'));
    dialog->setMinimumWidth(480);

    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("notesList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumHeight(160);
    auto* holder = new QWidget(scroll);
    auto* rows = new QVBoxLayout(holder);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    for (const TransferNote& note : state.notes) {
        auto* entry = new TextLabel(note.entry, holder);
        entry->setObjectName(QStringLiteral("noteEntry"));
        entry->setFont(monoFont(12.5));
        entry->setWordWrap(true);
        entry->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto* reason =
            new TextLabel(note.skipped ? QStringLiteral("Skipped: ") + note.text : note.text, holder);
        reason->setObjectName(QStringLiteral("noteReason"));
        reason->setWordWrap(true);
        setTextColor(reason, note.skipped ? colors::error : colors::muted);
        auto* pair = new QVBoxLayout;
        pair->setSpacing(1);
        pair->addWidget(entry);
        pair->addWidget(reason);
        rows->addLayout(pair);
    }
    const qint64 more = state.skippedEntries + state.renamedEntries - state.notes.size();
    if (more > 0) {
        auto* rest = new TextLabel(QStringLiteral("and %1 more").arg(more), holder);
        setTextColor(rest, colors::muted);
        rows->addWidget(rest);
    }
    rows->addStretch(1);
    scroll->setWidget(holder);
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setObjectName(QStringLiteral("closeButton"));
    makeFilledButton(close);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
