// Sign-in and session: createAccount, unlock, _authenticate, _startSession, _deviceInfo,
// signOutAndWipe.
#include "common/errors.h"
#include "common/json.h"
#include "common/platform.h"
#include "controller/app_controller.h"
#include "crypto/crypto_service.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"
#include "sync/sync_engine.h"

namespace velmor {

namespace {

// Parameters of every account this program creates.
constexpr qint64 kNewAccountIterations = 600000;

// The weakest parameters a sign-in accepts from the server. The server is the party
// end-to-end encryption must not trust: weak parameters would give it an
// authentication key it could brute-force to the master password.
constexpr qint64 kMinPbkdf2Iterations = kNewAccountIterations;
constexpr qint64 kMinArgon2MemoryKiB = 19 * 1024;           // with 2 or more passes
constexpr qint64 kMinArgon2SinglePassMemoryKiB = 46 * 1024; // with 1 pass

class WeakKeyDerivation : public VelmorError {
public:
    using VelmorError::VelmorError;
};

void requireStrongKdf(const KdfParams& params) {
    bool strong;
    if (params.isArgon2())
        strong = params.iterations >= 2
                     ? params.memory >= kMinArgon2MemoryKiB
                     : params.iterations == 1 && params.memory >= kMinArgon2SinglePassMemoryKiB;
    else
        strong = params.iterations >= kMinPbkdf2Iterations;
    if (!strong)
        throw WeakKeyDerivation("The server asked for key-derivation settings weaker than this app allows.");
}

const QString kInvalidEmail = QStringLiteral("Enter a valid email address.");
const QString kShortPassword = QStringLiteral("Master password must be at least 8 characters.");
const QString kSignInFailed = QStringLiteral("Sign in failed: ");
const QString kPbkdf2 = QStringLiteral("pbkdf2");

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
            const KdfParams params{kPbkdf2, _crypto->randomBase64(), 0, kNewAccountIterations, 1};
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
            requireStrongKdf(params);
            const QByteArray masterKey = co_await _crypto->deriveMasterKey(password, params);
            if (!self)
                co_return;
            const QByteArray wrapKey = _crypto->deriveWrapKey(masterKey);
            response = co_await api->login(email, _crypto->deriveAuthKey(masterKey), device);
            if (!self)
                co_return;
            vaultKey = _crypto->unwrapVaultKey(response.wrappedKey, wrapKey);
        }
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
    const std::optional<Hlc> last = Hlc::tryParse(optionalText(meta, "lastHlc").value_or(QString()));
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

QCoro::Task<void> AppController::signOutAndWipe() {
    // Runs still in flight (this session's, or one an earlier lock left running) must
    // write nothing into the erased store.
    for (const std::weak_ptr<SyncEngine>& weak : _engines)
        if (const auto engine = weak.lock())
            engine->abandon();
    _engines.clear();
    lock();
    _store->clear();
    if (_deviceId) {
        const std::string id = toStd(*_deviceId);
        _store->updateMeta([&](Json& m) { m["deviceId"] = id; });
    }
    _hasAccount = false;
    _email.clear();
    _serverUrl = _options.defaultServerUrl;
    _lastSyncedAt.reset();
    notify();
    co_return;
}

} // namespace velmor
