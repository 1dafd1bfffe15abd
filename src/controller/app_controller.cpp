/*
 * Sets up the controller, restores its remembered fields from the store's meta record, and tears
 * it down. initialize() turns a store failure into _storageError and still ends the start-up.
 * lock() ends the session but leaves the store open, whereas dispose() also cancels requests in
 * flight and closes the store. The workspace methods do nothing while _reopenTabs is off and let
 * store failures pass silently.
 */
#include "controller/app_controller.h"

#include "common/errors.h"
#include "common/json.h"
#include "controller/local_time.h"
#include "crypto/crypto_service.h"
#include "session/session.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"
#include "sync/sync_engine.h"
#include "updates/update_service.h"

#include <QUuid>

namespace velmor {

#ifndef VELMOR_DEFAULT_SERVER_URL
#define VELMOR_DEFAULT_SERVER_URL "https://sync.velmor.app"
#endif

QString AppController::buildDefaultServerUrl() { return QStringLiteral(VELMOR_DEFAULT_SERVER_URL); }

AppController::AppController() : AppController(Options{}) {}

AppController::AppController(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _crypto(std::make_unique<CryptoService>()) {
    _store = _options.store ? std::move(_options.store) : std::make_unique<LocalStore>();
    _clock = _options.clock ? _options.clock : &SystemClock::instance();
    if (_options.defaultServerUrl.isEmpty())
        _options.defaultServerUrl = buildDefaultServerUrl();
    _serverUrl = _options.defaultServerUrl;
}

AppController::~AppController() { dispose(); }

QString AppController::newUuid() const { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

QCoro::Task<void> AppController::initialize() {
    try {
        _store->open();
        const Json meta = _store->readMeta();
        // A blank stored address leaves the default set by the constructor in place.
        if (const auto url = optionalText(meta, "serverUrl"); url && !url->trimmed().isEmpty())
            _serverUrl = *url;
        _email = optionalText(meta, "email").value_or(QString());
        _hasAccount = isTrue(meta, "hasAccount");
        _deviceId = optionalText(meta, "deviceId");
        _reopenTabs = isTrue(meta, "reopenTabs");
        if (const auto synced = optionalText(meta, "lastSyncedAt"))
            _lastSyncedAt = parseLocalIso(*synced);
        if (!_deviceId) {
            // The field is set before the write, so a failed write still leaves an id for this
            // run. Once written, later starts report the same device.
            _deviceId = newUuid();
            const std::string id = toStd(*_deviceId);
            _store->updateMeta([&](Json& m) { m["deviceId"] = id; });
        }
    } catch (const std::exception& e) {
        // Fields read before the failure keep their restored values, the others their defaults.
        _storageError = QStringLiteral("Could not open the local vault: ") + errorText(e);
    }
    _initializing = false;
    notify();
    // Not awaited: the check reports through the update fields when it ends.
    checkForUpdate(true);
    co_return;
}

void AppController::stopTimers() {
    if (_autoSyncTimer) {
        _autoSyncTimer->stop();
        // The members are QPointers, so deleting a timer also nulls its member and a second call
        // finds nothing to stop.
        delete _autoSyncTimer.data();
    }
    if (_syncDebounce) {
        _syncDebounce->stop();
        delete _syncDebounce.data();
    }
}

void AppController::lock() {
    stopTimers();
    _session.reset();
    _hosts.clear();
    _identities.clear();
    // A run whose session has ended no longer touches this flag, and syncNow drops requests while
    // it is set, so it must be cleared here for the next session to sync.
    _syncing = false;
    _syncError.reset();
    notify();
}

void AppController::clearError() {
    if (!_error)
        return;
    _error.reset();
    notify();
}

void AppController::dispose() {
    // The destructor calls this too, so a second call must return before it reaches the closed
    // store.
    if (_disposed)
        return;
    _disposed = true;
    stopTimers();
    // Listeners are cut off before the teardown, so no later notify() reaches a screen that is
    // going away.
    disconnect(this, &AppController::changed, nullptr, nullptr);
    // Requests still out end now rather than after the window (and perhaps the
    // application object) is gone; the runs they belong to find the controller
    // disposed and write nothing more to the store.
    for (const std::weak_ptr<SyncEngine>& weak : _engines) {
        if (const std::shared_ptr<SyncEngine> engine = weak.lock()) {
            // abandon() comes before the abort, so a run that resumes because its request ended is
            // already marked.
            engine->abandon();
            engine->api().abortAll();
        }
    }
    if (_updateCheckInFlight)
        _updateCheckInFlight->abort();
    try {
        _store->close();
    } catch (...) {
        // Closing never reports: the window is going away.
    }
}

std::optional<Identity> AppController::identityById(const std::optional<QString>& id) const {
    // No id and an unknown id both give nullopt; a match is returned as a copy.
    if (!id)
        return std::nullopt;
    for (const Identity& identity : _identities)
        if (identity.id == *id)
            return identity;
    return std::nullopt;
}

void AppController::dismissUpdateBanner() {
    if (_updateBannerDismissed)
        return;
    _updateBannerDismissed = true;
    notify();
}

void AppController::setReopenTabs(bool on) {
    if (on == _reopenTabs)
        return;
    _reopenTabs = on;
    try {
        _store->updateMeta([&](Json& meta) {
            meta["reopenTabs"] = on;
            if (!on)
                meta.erase("workspace");
        });
    } catch (const std::exception&) {
        // Kept for this run; the next start reads the old value.
    }
    notify();
}

Json AppController::savedWorkspace() const {
    if (!_reopenTabs)
        return nullptr;
    try {
        const Json meta = _store->readMeta();
        const auto it = meta.find("workspace");
        // A stored value that is not an object counts as no layout and gives JSON null.
        if (it != meta.end() && it->is_object())
            return *it;
    } catch (const std::exception&) {
    }
    return nullptr;
}

void AppController::saveWorkspace(const Json& layout) {
    if (!_reopenTabs)
        return;
    try {
        const Json meta = _store->readMeta();
        const auto it = meta.find("workspace");
        // Objects of this JSON type compare in key order, so the same keys in another order count
        // as a change and are written.
        if (it != meta.end() && *it == layout)
            return;
        _store->updateMeta([&](Json& m) { m["workspace"] = layout; });
    } catch (const std::exception&) {
    }
}

} // namespace velmor
