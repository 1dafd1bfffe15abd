#pragma once
// AppController: the one object that holds the application's state and carries out
// every operation a screen asks for.
//
// Lives on the UI thread for the whole life of the window; the root creates exactly
// one, starts initialize() without waiting, and calls dispose() at the end. Screens
// get it at construction, read its fields, and redraw on changed(), which is emitted
// synchronously after each change a screen can see.
//
// Operations that wait (sign-in, saves, sync, update checks) are QCoro tasks that run
// on the UI thread and interleave only at their co_await points. Failures are
// reported through the user-facing fields (error, storageError, syncError,
// updateError) at the few places designed for them; saves and deletes raise to the
// calling screen.

#include "common/clock.h"
#include "common/json.h"
#include "models/host.h"
#include "models/identity.h"
#include "models/vault_kind.h"
#include "updates/update_info.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class CryptoService;
class LocalStore;
class Session;
class UpdateService;
class SyncApi;
class SyncEngine;
struct AuthResponse;
struct DeviceInfo;

class AppController : public QObject {
    Q_OBJECT

public:
    // Construction options; every member has a production default.
    struct Options {
        // The local database. Default: a LocalStore in the app folder.
        std::unique_ptr<LocalStore> store;
        // Wall clock for timestamps and the session's clock. Must outlive the controller.
        const Clock* clock = nullptr;
        // Base URL used when none is remembered. Default: the build setting.
        QString defaultServerUrl;
        // Delays of the two sync timers (tests shorten them).
        int syncDebounceMs = 700;
        int autoSyncIntervalMs = 30000;
        // The running version and the update manifest's platform entry, for tests that
        // pose as another release. Default: currentAppVersion(), currentUpdatePlatform().
        std::function<QString()> appVersion;
        QString updatePlatform;
    };

    AppController();
    explicit AppController(Options options, QObject* parent = nullptr);
    ~AppController() override;

    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The build's default sync server base URL.
    static QString buildDefaultServerUrl();

    // ---- Readable state ----
    bool initializing() const { return _initializing; }
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& storageError() const { return _storageError; }
    const QString& serverUrl() const { return _serverUrl; }
    const QString& email() const { return _email; }
    bool hasAccount() const { return _hasAccount; }
    const std::optional<QString>& deviceId() const { return _deviceId; }
    // The unlocked session, or nullptr while locked.
    const Session* session() const { return _session.get(); }
    bool isUnlocked() const { return _session != nullptr; }
    bool syncing() const { return _syncing; }
    const std::optional<QString>& syncError() const { return _syncError; }
    const std::optional<QDateTime>& lastSyncedAt() const { return _lastSyncedAt; }
    const std::optional<QString>& appVersion() const { return _appVersion; }
    const std::optional<UpdateInfo>& availableUpdate() const { return _availableUpdate; }
    bool checkingForUpdate() const { return _checkingForUpdate; }
    const std::optional<QString>& updateError() const { return _updateError; }
    bool updateBannerDismissed() const { return _updateBannerDismissed; }

    // Copies of the decrypted, label-sorted lists; later changes do not reach them.
    QList<Host> hosts() const { return _hosts; }
    QList<Identity> identities() const { return _identities; }

    const Clock& clock() const { return *_clock; }

    // ---- Start-up and shutdown ----
    // Opens the store and restores the remembered fields; never fails (a failure
    // lands in storageError). Ends by notifying and starting a silent update check.
    QCoro::Task<void> initialize();
    // Drops the session and the decrypted lists, stops both sync timers, notifies.
    void lock();
    // Clears the sign-in error (notifies only if there was one).
    void clearError();
    // Cancels the timers and closes the store. Safe to call more than once.
    void dispose();

    // ---- Sign-in and session ----
    // Both report only through error, busy and the session, never by failing. A call
    // while a sign-in is running (busy) is ignored. Key derivation runs off the UI
    // thread; key-derivation settings from the server outside KdfPolicy's bounds
    // (weaker than those of a new account, or too heavy to derive in reasonable time
    // and memory) are refused before anything is derived or sent.
    QCoro::Task<void> createAccount(QString email, QString password, QString serverUrl);
    QCoro::Task<void> unlock(QString email, QString password, QString serverUrl);
    // Signing in to an account other than the remembered one (another email, or
    // another server) erases the local vault as a wipe does (items, cursor, clock
    // value, sync time; the device id stays) once the server has accepted the sign-in
    // and before the new session starts, so nothing of the remembered account is
    // pushed into the new one and the new one is pulled from its beginning. Email and
    // server are taken as typed and compared as the sign-in normalises them.
    bool signInSwitchesAccount(const QString& email, const QString& serverUrl) const;
    // The number of changes that such a sign-in would erase before they ever reached
    // the remembered account's server (dirty items); 0 when it would erase nothing
    // unsynced. Callers ask the user before a sign-in that loses changes.
    int unsyncedChangesLostBySignIn(const QString& email, const QString& serverUrl) const;
    // Locks, erases the local vault (keeping only the device id) and returns to create
    // mode. Sync runs still in flight are abandoned first and write nothing afterwards.
    // Raises the store's failure when the local vault cannot be erased.
    QCoro::Task<void> signOutAndWipe();

    // ---- Vault operations (need a session; raise StateError "The vault is locked.") ----
    QCoro::Task<Host> saveHost(Host host);
    QCoro::Task<Identity> saveIdentity(Identity identity);
    QCoro::Task<void> deleteHost(QString id);
    QCoro::Task<void> deleteIdentity(QString id);
    std::optional<Identity> identityById(const std::optional<QString>& id) const;

    // ---- Sync ----
    // One run of the session's engine, unless locked or a run is in progress (then the
    // request is dropped). Reports through syncing, syncError and lastSyncedAt; a 401
    // locks the vault. A run whose session has ended (lock) still stores what it
    // pulled, its cursor and its sync time, but changes none of the controller's
    // fields (syncing, syncError, lastSyncedAt, the lists); after a wipe or an account
    // switch it writes nothing at all.
    QCoro::Task<void> syncNow(bool silent = false);

    // ---- Updates ----
    QCoro::Task<void> checkForUpdate(bool silent = false);
    void dismissUpdateBanner();

    // ---- Workspace (this device only, never synced) ----
    // Whether the window reopens its session tabs after the next unlock. Off until the
    // user turns it on; kept in the local meta record.
    bool reopenTabs() const { return _reopenTabs; }
    // Turning it off also forgets the remembered tabs. Notifies.
    void setReopenTabs(bool on);
    // The remembered tabs and panes: a JSON object of host ids, order and splits,
    // never output, credentials or anything else secret. Null when there is none or
    // when reopening is off.
    Json savedWorkspace() const;
    // Remembers the tabs and panes while reopening is on (nothing otherwise); a write
    // that would change nothing is skipped. Store failures are ignored: the tabs are
    // a convenience and the vault is unaffected.
    void saveWorkspace(const Json& layout);

signals:
    // Emitted after each change a screen can see.
    void changed();

private:
    // Lets tests and the screenshot gallery put the controller into visible states
    // (syncing, a sync error, an offered update) that need no server to show.
    friend class ControllerTestAccess;

    void notify() { emit changed(); }
    QString newUuid() const;

    // Sign-in (auth.cpp)
    QCoro::Task<void> _authenticate(bool creating, QString email, QString password, QString serverUrl);
    QString ensureDeviceId();
    DeviceInfo _deviceInfo();
    // Abandons every sync run still in flight, then erases the store's items and meta
    // record, writes the device id back and forgets the sync time.
    void _eraseLocalVault();
    QCoro::Task<void> _startSession(std::shared_ptr<SyncApi> api, AuthResponse response, QString deviceName,
                                    QString email, QString serverUrl, QByteArray vaultKey);

    // Vault operations (vault_ops.cpp)
    QCoro::Task<void> _reloadFromDisk();
    void _persistClock();
    void _writeItem(VaultKind kind, const QString& id, const Json& json);
    void _deleteItem(VaultKind kind, const QString& id);
    Identity _withPublicKey(const Identity& identity) const;

    // Sync scheduling (sync.cpp)
    void _scheduleSync();
    void _startAutoSync();
    void stopTimers();

    Options _options;
    // Shared with the sync engines, so that a run in flight never outlives the store.
    std::shared_ptr<LocalStore> _store;
    std::unique_ptr<CryptoService> _crypto;
    const Clock* _clock;
    QList<Host> _hosts;
    QList<Identity> _identities;
    bool _initializing = true;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _storageError;
    QString _serverUrl;
    QString _email;
    bool _hasAccount = false;
    std::optional<QString> _deviceId;
    std::unique_ptr<Session> _session;
    bool _syncing = false;
    std::optional<QString> _syncError;
    std::optional<QDateTime> _lastSyncedAt;
    std::optional<QString> _appVersion;
    std::optional<UpdateInfo> _availableUpdate;
    bool _checkingForUpdate = false;
    std::optional<QString> _updateError;
    bool _updateBannerDismissed = false;
    bool _reopenTabs = false;
    QPointer<QTimer> _autoSyncTimer;
    QPointer<QTimer> _syncDebounce;
    bool _disposed = false;
    // The update check waiting for the server, aborted by dispose().
    UpdateService* _updateCheckInFlight = nullptr;
    // Every engine made by a sign-in that may still have a run in flight; a wipe
    // abandons them all before it erases the store.
    std::vector<std::weak_ptr<SyncEngine>> _engines;
};

} // namespace velmor
