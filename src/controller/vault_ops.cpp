// Vault operations: saving, deleting and reloading hosts and identities.
#include "controller/app_controller.h"

#include "common/errors.h"

namespace velmor {

namespace {
const char* const kLocked = "The vault is locked.";
}

QCoro::Task<Host> AppController::saveHost(Host) {
    throw StateError(kLocked);
    co_return Host{};
}

QCoro::Task<Identity> AppController::saveIdentity(Identity) {
    throw StateError(kLocked);
    co_return Identity{};
}

QCoro::Task<void> AppController::deleteHost(QString) {
    throw StateError(kLocked);
    co_return;
}

QCoro::Task<void> AppController::deleteIdentity(QString) {
    throw StateError(kLocked);
    co_return;
}

QCoro::Task<void> AppController::_reloadFromDisk() { co_return; }

void AppController::_persistClock() {}

} // namespace velmor
