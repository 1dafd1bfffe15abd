#pragma once
// Puts an AppController into states a screen shows, for widget tests and gallery
// pages that check how a state looks rather than how it is reached.

#include "controller/app_controller.h"
#include "session/session.h"

#include <memory>

namespace velmor {

class ControllerTestAccess {
public:
    explicit ControllerTestAccess(AppController& c) : _c(c) {}

    ControllerTestAccess& initializing(bool v) { _c._initializing = v; return *this; }
    ControllerTestAccess& busy(bool v) { _c._busy = v; return *this; }
    ControllerTestAccess& error(std::optional<QString> v) { _c._error = std::move(v); return *this; }
    ControllerTestAccess& storageError(std::optional<QString> v) { _c._storageError = std::move(v); return *this; }
    ControllerTestAccess& syncing(bool v) { _c._syncing = v; return *this; }
    ControllerTestAccess& syncError(std::optional<QString> v) { _c._syncError = std::move(v); return *this; }
    ControllerTestAccess& lastSyncedAt(std::optional<QDateTime> v) { _c._lastSyncedAt = std::move(v); return *this; }
    ControllerTestAccess& appVersion(std::optional<QString> v) { _c._appVersion = std::move(v); return *this; }
    ControllerTestAccess& availableUpdate(std::optional<UpdateInfo> v) { _c._availableUpdate = std::move(v); return *this; }
    ControllerTestAccess& checkingForUpdate(bool v) { _c._checkingForUpdate = v; return *this; }
    ControllerTestAccess& updateError(std::optional<QString> v) { _c._updateError = std::move(v); return *this; }
    ControllerTestAccess& hosts(QList<Host> v) { _c._hosts = std::move(v); return *this; }
    ControllerTestAccess& identities(QList<Identity> v) { _c._identities = std::move(v); return *this; }
    // A session that only shows (account rows, the unlocked first screen); it has no
    // sync engine or clock, so operations that need those must not be called.
    ControllerTestAccess& session(std::unique_ptr<Session> v) { _c._session = std::move(v); return *this; }
    // Emits changed(), as the controller does after a change.
    void notify() { _c.notify(); }

private:
    AppController& _c;
};

} // namespace velmor
