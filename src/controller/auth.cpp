// Sign-in and session: createAccount, unlock, _authenticate, _startSession, _deviceInfo,
// signOutAndWipe.
#include "common/errors.h"
#include "common/json.h"
#include "common/platform.h"
#include "controller/app_controller.h"
#include "controller/kdf_policy.h"
#include "crypto/crypto_service.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"
#include "sync/sync_engine.h"

#include <QUrl>

namespace velmor {

namespace {

const QString kInvalidEmail = QStringLiteral("Enter a valid email address.");
const QString kShortPassword = QStringLiteral("Master password must be at least 8 characters.");
const QString kSignInFailed = QStringLiteral("Sign in failed: ");
const QString kPbkdf2 = QStringLiteral("pbkdf2");

// The value a new session's clock starts from: the saved lastHlc, or the greatest clock
// text among the stored items when that is greater. A run saves its cursor with every
// page but the clock value only at its end, so a lock or a failed later page leaves
// merged items whose values the saved lastHlc never saw; without them, the next local
// change could get a lesser text than a change already pulled and lose to it.
std::optional<Hlc> resumedClockValue(std::optional<Hlc> saved, const QList<StoredItem>& items,
                                     const QString& nodeId) {
    QString greatest = saved ? saved->encode() : QString();
    std::optional<Hlc> result = std::move(saved);
    for (const StoredItem& item : items) {
        if (item.hlc <= greatest)
            continue;
        // Texts that do not parse are never observed (they do not advance a clock).
        if (auto parsed = Hlc::tryParse(item.hlc)) {
            greatest = item.hlc;
            result = Hlc{parsed->millis, parsed->counter, nodeId};
        }
    }
    return result;
}

} // namespace

QCoro::Task<void> AppController::createAccount(QString email, QString password, QString serverUrl) {
    co_await _authenticate(true, std::move(email), std::move(password), std::move(serverUrl));
}

QCoro::Task<void> AppController::unlock(QString email, QString password, QString serverUrl) {
    co_await _authenticate(false, std::move(email), std::move(password), std::move(serverUrl));
}

QCoro::Task<void> AppController::_authenticate(bool creating, QString email, QString password,
                                               QString serverUrl) {
    // One sign-in at a time.
    if (_busy)
        co_return;
    _error.reset();
    const QString url = SyncApi::normalizeBaseUrl(serverUrl);
    email = email.trimmed().toLower();
    if (email.isEmpty() || !email.contains(QLatin1Char('@'))) {
        _error = kInvalidEmail;
        notify();
        co_return;
    }
    if (password.size() < 8) {
        _error = kShortPassword;
        notify();
        co_return;
    }
    _busy = true;
    notify();

    QPointer<AppController> self(this);
    std::optional<QString> failure;
    try {
        // The client normalises the text itself; given the text as typed, an entry that
        // names no host ("https://") fails here instead of being normalised twice into
        // one that does.
        auto api = std::make_shared<SyncApi>(serverUrl);
        const DeviceInfo device = _deviceInfo();
        QByteArray vaultKey;
        AuthResponse response;
        if (creating) {
            const KdfParams params{kPbkdf2, _crypto->randomBase64(), 0, KdfPolicy::NewAccountIterations, 1};
            const QByteArray masterKey = co_await _crypto->deriveMasterKey(password, params);
            if (!self)
                co_return;
            const QByteArray wrapKey = _crypto->deriveWrapKey(masterKey);
            vaultKey = _crypto->randomBytes(CryptoService::KeyLength);
            const WrappedKey wrapped = _crypto->wrapVaultKey(vaultKey, wrapKey);
            response = co_await api->registerAccount(email, _crypto->deriveAuthKey(masterKey), params,
                                                     wrapped, device);
            if (!self)
                co_return;
        } else {
            const KdfParams params = co_await api->fetchParams(email);
            if (!self)
                co_return;
            KdfPolicy::check(params);
            const QByteArray masterKey = co_await _crypto->deriveMasterKey(password, params);
            if (!self)
                co_return;
            const QByteArray wrapKey = _crypto->deriveWrapKey(masterKey);
            response = co_await api->login(email, _crypto->deriveAuthKey(masterKey), device);
            if (!self)
                co_return;
            vaultKey = _crypto->unwrapVaultKey(response.wrappedKey, wrapKey);
        }
        // Another account's items would not open under this vault key, its dirty ones
        // would be pushed into this account, and its cursor would skip this account's
        // changes below it.
        if (signInSwitchesAccount(email, url))
            _eraseLocalVault();
        co_await _startSession(api, response, device.name, email, url, vaultKey);
        if (!self)
            co_return;
    } catch (const ApiException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = kSignInFailed + errorText(e);
    }
    if (!self || _disposed)
        co_return;
    if (failure)
        _error = failure;
    _busy = false;
    notify();
}

QString AppController::ensureDeviceId() {
    if (!_deviceId)
        _deviceId = newUuid();
    return *_deviceId;
}

DeviceInfo AppController::_deviceInfo() {
    return DeviceInfo{ensureDeviceId(), platform::deviceName(), platform::platformKey()};
}

QCoro::Task<void> AppController::_startSession(std::shared_ptr<SyncApi> api, AuthResponse response,
                                               QString deviceName, QString email, QString serverUrl,
                                               QByteArray vaultKey) {
    api->setToken(response.token);
    const QString deviceId = ensureDeviceId();
    const Json meta = _store->readMeta();
    const std::optional<Hlc> last = resumedClockValue(
        Hlc::tryParse(optionalText(meta, "lastHlc").value_or(QString())), _store->allItems(), deviceId);
    auto clock = std::make_shared<HlcClock>(deviceId, last, *_clock);

    _serverUrl = serverUrl;
    _email = email;
    _hasAccount = true;
    _store->updateMeta([&](Json& m) {
        m["serverUrl"] = toStd(serverUrl);
        m["email"] = toStd(email);
        m["hasAccount"] = true;
        m["deviceId"] = toStd(deviceId);
    });

    auto engine = std::make_shared<SyncEngine>(_store, std::move(api), clock);
    std::erase_if(_engines, [](const std::weak_ptr<SyncEngine>& e) { return e.expired(); });
    _engines.push_back(engine);
    _session = std::make_unique<Session>(serverUrl, email, deviceId, deviceName, vaultKey, engine, clock);

    QPointer<AppController> self(this);
    co_await _reloadFromDisk();
    if (!self)
        co_return;
    _startAutoSync();
    // Not awaited: the check reports through the update fields when it ends.
    checkForUpdate(true);
}

bool AppController::signInSwitchesAccount(const QString& email, const QString& serverUrl) const {
    if (!_hasAccount)
        return false;
    const QString url = SyncApi::normalizeBaseUrl(serverUrl);
    // Host names compare without regard to case.
    const bool sameServer = url == _serverUrl || QUrl(url) == QUrl(_serverUrl);
    return email.trimmed().toLower() != _email.trimmed().toLower() || !sameServer;
}

int AppController::unsyncedChangesLostBySignIn(const QString& email, const QString& serverUrl) const {
    if (!signInSwitchesAccount(email, serverUrl))
        return 0;
    try {
        return int(_store->dirtyItems().size());
    } catch (const std::exception&) {
        // A store that cannot be read fails the sign-in itself, before it erases anything.
        return 0;
    }
}

void AppController::_eraseLocalVault() {
    // Runs still in flight (this session's, or one an earlier lock left running) must
    // write nothing into the erased store.
    for (const std::weak_ptr<SyncEngine>& weak : _engines)
        if (const auto engine = weak.lock())
            engine->abandon();
    _engines.clear();
    _store->clear();
    if (_deviceId) {
        const std::string id = toStd(*_deviceId);
        _store->updateMeta([&](Json& m) { m["deviceId"] = id; });
    }
    _lastSyncedAt.reset();
}

QCoro::Task<void> AppController::signOutAndWipe() {
    lock();
    _eraseLocalVault();
    _hasAccount = false;
    _email.clear();
    _serverUrl = _options.defaultServerUrl;
    notify();
    co_return;
}

} // namespace velmor
