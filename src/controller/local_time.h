#pragma once
// The stored form of `lastSyncedAt`: a local date-time "YYYY-MM-DDTHH:MM:SS.mmm",
// followed by three more digits of microseconds when those are not zero, with no
// zone designator.

#include <QDateTime>
#include <QString>

#include <optional>

namespace velmor {

// Formats with millisecond precision (QDateTime holds no microseconds).
QString formatLocalIso(const QDateTime& time);

// Parses the stored form (also accepting 1 to 6 fraction digits or none); none when
// the text is not such a date-time.
std::optional<QDateTime> parseLocalIso(const QString& text);

} // namespace velmor
