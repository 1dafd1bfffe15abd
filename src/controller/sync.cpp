// Sync scheduling: syncNow and the two timers.
#include "common/errors.h"
#include "controller/app_controller.h"
#include "controller/local_time.h"
#include "session/session.h"
#include "sync/local_store.h"
#include "sync/sync_engine.h"

namespace velmor {

namespace {
const QString kSyncFailed = QStringLiteral("Sync failed: ");
} // namespace

QCoro::Task<void> AppController::syncNow(bool silent) {
    // A request that arrives during a run is dropped, not queued: the change goes out
    // with a later run.
    if (!_session || _syncing || _disposed)
        co_return;
    const std::shared_ptr<SyncEngine> engine = _session->engine();
    _syncing = true;
    if (!silent)
        _syncError.reset();
    notify();

    QPointer<AppController> self(this);
    // The run belongs to the session it started in; once that session is gone (lock,
    // wipe, a new sign-in) its outcome no longer reaches the fields of the new state.
    const auto current = [&] {
        return self && !_disposed && _session && _session->engine() == engine;
    };
    std::optional<QString> failure;
    std::optional<int> status;
    try {
        const SyncReport report = co_await engine->sync();
        if (!self)
            co_return;
        // An abandoned run (the store was erased) writes nothing: no clock value, no
        // sync time. A run whose session has ended still records in the store that the
        // store is in step with the server, but no longer touches the controller's
        // fields, which belong to the state that followed.
        if (!report.abandoned && !engine->abandoned()) {
            if (current())
                _persistClock();
            const QDateTime now = _clock->nowLocal();
            const std::string stamp = toStd(formatLocalIso(now));
            _store->updateMeta([&](Json& meta) { meta["lastSyncedAt"] = stamp; });
            if (current()) {
                _lastSyncedAt = now;
                _syncError.reset();
                co_await _reloadFromDisk();
                if (!self)
                    co_return;
            }
        }
    } catch (const ApiException& e) {
        failure = e.message();
        status = e.statusCode();
    } catch (const std::exception& e) {
        failure = kSyncFailed + errorText(e);
    }
    if (!self)
        co_return;
    if (current()) {
        if (failure && !engine->abandoned()) {
            _syncError = failure;
            if (status == 401) {
                lock(); // clears syncing and syncError, notifies
                co_return;
            }
        }
        _syncing = false;
    }
    notify();
}

void AppController::_scheduleSync() {
    if (_syncDebounce) {
        _syncDebounce->stop();
        delete _syncDebounce.data();
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(_options.syncDebounceMs);
    connect(timer, &QTimer::timeout, this, [this] { syncNow(true); });
    _syncDebounce = timer;
    timer->start();
}

void AppController::_startAutoSync() {
    if (_autoSyncTimer) {
        _autoSyncTimer->stop();
        delete _autoSyncTimer.data();
    }
    auto* timer = new QTimer(this);
    timer->setInterval(_options.autoSyncIntervalMs);
    connect(timer, &QTimer::timeout, this, [this] { syncNow(true); });
    _autoSyncTimer = timer;
    timer->start();
    syncNow(true);
}

} // namespace velmor
