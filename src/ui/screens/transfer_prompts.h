#pragma once
// The questions a transfer asks in the file browser. askConflict() is the prompt of a
// transfer whose target already exists: Overwrite, Skip or Keep both (a numbered
// name), with "Apply to all" for the other transfers waiting on the same question.
// It completes with the choice and whether to apply it to all, or nothing when
// dismissed. UI thread only.

#include "ssh/sftp_client.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <utility>

class QWidget;

namespace velmor::ui {

QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> askConflict(QWidget* parent, QString name);

} // namespace velmor::ui
