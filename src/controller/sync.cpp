// Sync scheduling: syncNow and the two timers.
#include "controller/app_controller.h"

namespace velmor {

QCoro::Task<void> AppController::syncNow(bool) { co_return; }

void AppController::_scheduleSync() {}

void AppController::_startAutoSync() {}

} // namespace velmor
