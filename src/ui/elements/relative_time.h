#pragma once
// Relative times of the screens ("just now", "5 min ago", "3 h ago", "2 d ago").

#include <QDateTime>
#include <QString>

namespace velmor::ui {

// How long ago `then` was at `now`, each unit counted whole (truncated): under 45
// seconds "just now"; under 60 minutes "<m> min ago"; 24 hours or more "<d> d ago";
// otherwise "<h> h ago". A `then` later than `now` (the clock was set back) is
// "just now".
QString relativeTime(const QDateTime& then, const QDateTime& now);

} // namespace velmor::ui
