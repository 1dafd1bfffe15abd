#pragma once
// The dialogs the file browser opens over itself, each in the app's own style and
// every text in it plain (names from the server are shown as they are):
//
// - askConflict(): a transfer's target already exists. Overwrite, Skip or Keep both (a
//   numbered name), with "Apply to all" for the other transfers of the same batch
//   waiting on the same question. Completes with the choice and whether to apply it
//   to all, or nothing when dismissed.
// - askText(): one line of text (a new folder's name, a mode in octal), or nothing
//   when cancelled.
// - showTransferNotes(): the entries a transfer left out or saved under another name,
//   with the reason of each.
//
// UI thread only; each awaits its dialog without a nested event loop.

#include "ssh/sftp_client.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <utility>

class QWidget;

namespace velmor::ui {

QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> askConflict(QWidget* parent, QString name);

struct TextRequest {
    QString title;      // "New folder"
    QString text;       // under the title, muted; may quote a name from the server
    QString fieldLabel; // "Folder name"
    QString value;      // the field's text to begin with
    QString confirmLabel;
};
QCoro::Task<std::optional<QString>> askText(QWidget* parent, TextRequest request);

// The transfer's name for the title; its notes and counts for the list.
QCoro::Task<void> showTransferNotes(QWidget* parent, QString name, TransferState state);

} // namespace velmor::ui
