// Update checks: checkForUpdate.
#include "controller/app_controller.h"

namespace velmor {

QCoro::Task<void> AppController::checkForUpdate(bool) { co_return; }

} // namespace velmor
