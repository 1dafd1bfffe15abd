#include "common/clock.h"

namespace velmor {

qint64 SystemClock::nowMillis() const { return QDateTime::currentMSecsSinceEpoch(); }

QDateTime SystemClock::nowLocal() const { return QDateTime::currentDateTime(); }

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

} // namespace velmor
