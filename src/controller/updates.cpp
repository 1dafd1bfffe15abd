// Update checks: checkForUpdate.
#include "controller/app_controller.h"
#include "updates/app_version.h"
#include "updates/update_service.h"

namespace velmor {

QCoro::Task<void> AppController::checkForUpdate(bool silent) {
    if (_checkingForUpdate)
        co_return;
    _checkingForUpdate = true;
    if (!silent)
        _updateError.reset();
    notify();

    // The controller may be disposed while the request is out; the pointer says so.
    QPointer<AppController> self(this);
    try {
        _appVersion = _options.appVersion ? _options.appVersion() : currentAppVersion();
        const QString platform =
            _options.updatePlatform.isEmpty() ? currentUpdatePlatform() : _options.updatePlatform;
        UpdateService service(_serverUrl);
        _updateCheckInFlight = &service;
        std::optional<UpdateInfo> found = co_await service.check(platform);
        if (!self || _disposed)
            co_return;
        _updateCheckInFlight = nullptr;
        if (found && compareVersions(found->version, *_appVersion) <= 0)
            found.reset();
        const std::optional<QString> oldVersion =
            _availableUpdate ? std::optional<QString>(_availableUpdate->version) : std::nullopt;
        const std::optional<QString> newVersion =
            found ? std::optional<QString>(found->version) : std::nullopt;
        if (oldVersion != newVersion)
            _updateBannerDismissed = false;
        _availableUpdate = std::move(found);
        _updateError.reset();
    } catch (const std::exception&) {
        if (!self || _disposed)
            co_return;
        _updateCheckInFlight = nullptr;
        if (!silent)
            _updateError = QStringLiteral("Could not check for updates.");
    }
    _checkingForUpdate = false;
    notify();
}

} // namespace velmor
