// Sign-in and session: createAccount, unlock, signOutAndWipe.
#include "controller/app_controller.h"

#include "common/errors.h"
#include "session/session.h"

namespace velmor {

QCoro::Task<void> AppController::createAccount(QString email, QString password, QString serverUrl) {
    co_await _authenticate(true, std::move(email), std::move(password), std::move(serverUrl));
}

QCoro::Task<void> AppController::unlock(QString email, QString password, QString serverUrl) {
    co_await _authenticate(false, std::move(email), std::move(password), std::move(serverUrl));
}

QCoro::Task<void> AppController::_authenticate(bool, QString, QString, QString) {
    _error = QStringLiteral("Sign in failed: signing in is not available in this build.");
    notify();
    co_return;
}

QString AppController::ensureDeviceId() {
    if (!_deviceId)
        _deviceId = newUuid();
    return *_deviceId;
}

QCoro::Task<void> AppController::signOutAndWipe() {
    lock();
    co_return;
}

} // namespace velmor
