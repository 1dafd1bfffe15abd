#pragma once
// Session: the unlocked state of one signed-in device. Created only by the
// controller's sign-in and dropped by lock(); with it go the vault key, the clock and
// the sync engine.
//
// The clock and the engine are shared: a sync run that is still in flight when the
// session is dropped finishes with the engine it started with.

#include <QByteArray>
#include <QString>

#include <memory>

namespace velmor {

class HlcClock;
class SyncEngine;

class Session {
public:
    Session(QString serverUrl, QString email, QString deviceId, QString deviceName, QByteArray vaultKey,
            std::shared_ptr<SyncEngine> engine, std::shared_ptr<HlcClock> clock);
    // Overwrites the vault key bytes before releasing them.
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const QString& serverUrl() const { return _serverUrl; }          // normalised base URL
    const QString& email() const { return _email; }                  // trimmed, lower-cased
    const QString& deviceId() const { return _deviceId; }            // version-4 UUID text
    const QString& deviceName() const { return _deviceName; }        // sent at sign-in
    const QByteArray& vaultKey() const { return _vaultKey; }         // 32 bytes, memory only
    const std::shared_ptr<SyncEngine>& engine() const { return _engine; }
    const std::shared_ptr<HlcClock>& clock() const { return _clock; }

private:
    QString _serverUrl;
    QString _email;
    QString _deviceId;
    QString _deviceName;
    QByteArray _vaultKey;
    std::shared_ptr<SyncEngine> _engine;
    std::shared_ptr<HlcClock> _clock;
};

} // namespace velmor
