#pragma once
// One client device for sync tests: an AppController with a vault.db folder of its
// own (a temporary folder), started and ready to sign in. The controller owns the
// store; the device keeps a pointer to it so tests can look at what was written.
//
// Both sync timers default to an hour so that only the runs a test asks for happen
// (sign-in still syncs once at once); tests of the timers pass shorter delays.

#include "common/errors.h"
#include "controller/app_controller.h"
#include "session/session.h"
#include "support/await_task.h"
#include "support/wait.h"
#include "sync/hlc.h"
#include "sync/local_store.h"

#include <QTemporaryDir>
#include <QUuid>
#include <memory>

namespace velmor::test {

inline const QString kPassword = QStringLiteral("correct horse battery");

// A new host and a new password identity with fresh ids.
inline Host newHost(const QString& label) {
    Host h;
    h.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    h.label = label;
    h.address = QStringLiteral("10.0.0.1");
    h.username = QStringLiteral("root");
    return h;
}

inline Identity newIdentity(const QString& label) {
    Identity i;
    i.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    i.label = label;
    i.type = IdentityType::Password;
    i.password = QStringLiteral("pw-") + label;
    return i;
}

struct DeviceOptions {
    int syncDebounceMs = 3600 * 1000;
    int autoSyncIntervalMs = 3600 * 1000;
    const Clock* clock = nullptr;
    // The build's default server; empty means the device's own server, so that the
    // update check at start-up stays on loopback too.
    QString defaultServerUrl{};
};

class TestDevice {
public:
    explicit TestDevice(QString serverUrl, DeviceOptions options = {})
        : _serverUrl(std::move(serverUrl)), _options(options) {
        start();
    }
    ~TestDevice() {
        if (_controller)
            _controller->dispose();
    }

    AppController& c() { return *_controller; }
    LocalStore& store() { return *_store; }
    const QString& serverUrl() const { return _serverUrl; }
    QString folder() const { return _dir.path(); }

    // A new controller on the same folder, as after a restart of the program.
    void restart() {
        _controller->dispose();
        _controller.reset();
        start();
    }

    // Creates the account or signs in, then waits for the sync that sign-in starts.
    void create(const QString& email, const QString& password = kPassword) {
        awaitTask(_controller->createAccount(email, password, _serverUrl));
        settle();
    }
    void unlock(const QString& email, const QString& password = kPassword) {
        awaitTask(_controller->unlock(email, password, _serverUrl));
        settle();
    }

    // Waits until no sign-in and no sync run is in progress.
    bool settle(int timeoutMs = 20000) {
        return waitUntil([this] { return !_controller->busy() && !_controller->syncing(); }, timeoutMs);
    }

    // A run the user asks for, awaited to its end.
    void sync() { awaitTask(_controller->syncNow()); }

    StoredItem item(const QString& id) {
        for (const StoredItem& item : _store->allItems())
            if (item.id == id)
                return item;
        throw StateError("no such item: " + id.toStdString());
    }

    QString lastHlc() const {
        const Session* session = _controller->session();
        return session && session->clock()->last() ? session->clock()->last()->encode() : QString();
    }

private:
    void start() {
        AppController::Options options;
        auto store = std::make_unique<LocalStore>(_dir.path());
        _store = store.get();
        options.store = std::move(store);
        options.clock = _options.clock;
        options.defaultServerUrl =
            _options.defaultServerUrl.isEmpty() ? _serverUrl : _options.defaultServerUrl;
        options.syncDebounceMs = _options.syncDebounceMs;
        options.autoSyncIntervalMs = _options.autoSyncIntervalMs;
        _controller = std::make_unique<AppController>(std::move(options));
        awaitTask(_controller->initialize());
    }

    QTemporaryDir _dir;
    QString _serverUrl;
    DeviceOptions _options;
    LocalStore* _store = nullptr;
    std::unique_ptr<AppController> _controller;
};

} // namespace velmor::test
