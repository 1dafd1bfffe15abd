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

// An item's name as the vault lists it, cut short: the item may be too large because
// of its name.
std::optional<QString> itemName(const QString& id, const QList<Host>& hosts,
                                const QList<Identity>& identities) {
    constexpr qsizetype kLongest = 40;
    std::optional<QString> name;
    for (const Host& h : hosts)
        if (h.id == id)
            name = h.label.trimmed().isEmpty() ? h.address : h.label.trimmed();
    for (const Identity& i : identities)
        if (i.id == id)
            name = i.label.trimmed();
    if (!name || name->isEmpty())
        return std::nullopt;
    if (name->size() > kLongest) {
        qsizetype keep = kLongest - 1;
        if (name->at(keep - 1).isHighSurrogate())
            --keep;
        *name = name->left(keep).trimmed() + QChar(0x2026);
    }
    return QChar(0x201C) + *name + QChar(0x201D);
}

// "“web” is too large to sync and stays on this device only." and its plurals.
QString refusedNotice(const QStringList& ids, const QList<Host>& hosts, const QList<Identity>& identities) {
    QStringList names;
    for (const QString& id : ids)
        if (const auto name = itemName(id, hosts, identities))
            names.append(*name);
    const qsizetype count = ids.size();
    QString subject;
    if (count == 1)
        subject = names.isEmpty() ? QStringLiteral("An item") : names.first();
    else if (names.isEmpty())
        subject = QStringLiteral("%1 items").arg(count);
    else if (count == 2 && names.size() == 2)
        subject = names.first() + QStringLiteral(" and ") + names.last();
    else
        subject = names.first() + QStringLiteral(" and %1 more %2")
                                      .arg(count - 1)
                                      .arg(count == 2 ? QStringLiteral("item") : QStringLiteral("items"));
    return subject + (count == 1 ? QStringLiteral(" is too large to sync and stays on this device only.")
                                 : QStringLiteral(" are too large to sync and stay on this device only."));
}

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
        // fields, which belong to the state that followed. A run that could not push
        // everything is not in step, but what it pulled is shown all the same.
        if (!report.abandoned && !engine->abandoned()) {
            const bool inStep = !report.pushFailure && report.refused.isEmpty();
            if (current())
                _persistClock();
            const QDateTime now = _clock->nowLocal();
            if (inStep) {
                const std::string stamp = toStd(formatLocalIso(now));
                _store->updateMeta([&](Json& meta) { meta["lastSyncedAt"] = stamp; });
            }
            if (current()) {
                if (inStep) {
                    _lastSyncedAt = now;
                    _syncError.reset();
                }
                co_await _reloadFromDisk();
                if (!self)
                    co_return;
                if (!report.refused.isEmpty())
                    failure = refusedNotice(report.refused, _hosts, _identities);
            }
            if (report.pushFailure)
                std::rethrow_exception(report.pushFailure);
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
