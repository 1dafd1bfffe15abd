#include "session/session.h"

#include <openssl/crypto.h>

namespace velmor {

Session::Session(QString serverUrl, QString email, QString deviceId, QString deviceName, QByteArray vaultKey,
                 std::shared_ptr<SyncEngine> engine, std::shared_ptr<HlcClock> clock)
    : _serverUrl(std::move(serverUrl)), _email(std::move(email)), _deviceId(std::move(deviceId)),
      _deviceName(std::move(deviceName)), _vaultKey(std::move(vaultKey)), _engine(std::move(engine)),
      _clock(std::move(clock)) {}

Session::~Session() {
    if (!_vaultKey.isEmpty())
        OPENSSL_cleanse(_vaultKey.data(), static_cast<size_t>(_vaultKey.size()));
}

} // namespace velmor
