/*
 * Reduces the span between two moments to its largest fitting unit, truncating at each step and
 * returning at the first range that matches.
 */
#include "ui/elements/relative_time.h"

namespace velmor::ui {

QString relativeTime(const QDateTime& then, const QDateTime& now) {
    const qint64 ms = then.msecsTo(now);
    if (ms < 0)
        return QStringLiteral("just now");
    const qint64 seconds = ms / 1000;
    if (seconds < 45)
        return QStringLiteral("just now");
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral(" min ago");
    const qint64 hours = minutes / 60;
    // 47 hours gives 47 / 24 = 1, so "1 d ago".
    if (hours >= 24)
        return QString::number(hours / 24) + QStringLiteral(" d ago");
    return QString::number(hours) + QStringLiteral(" h ago");
}

} // namespace velmor::ui
