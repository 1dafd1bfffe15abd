// Vault operations: saving, deleting and reloading hosts and identities.
#include "common/errors.h"
#include "controller/app_controller.h"
#include "crypto/crypto_service.h"
#include "models/label_order.h"
#include "session/session.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_public_key.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"

namespace velmor {

namespace {
const char* const kLocked = "The vault is locked.";

// A record too large to go through the sync service.
class OversizedItem : public VelmorError {
public:
    using VelmorError::VelmorError;
};
} // namespace

QCoro::Task<Host> AppController::saveHost(Host host) {
    const qint64 now = _clock->nowMillis();
    Host stored = host.copyWith({.createdAt = host.createdAt != 0 ? host.createdAt : now, .updatedAt = now});
    _writeItem(VaultKind::Host, stored.id, stored.toJson());
    _hosts.removeIf([&](const Host& h) { return h.id == stored.id; });
    _hosts.append(stored);
    sortByLabel(_hosts);
    notify();
    co_return stored;
}

QCoro::Task<Identity> AppController::saveIdentity(Identity identity) {
    const qint64 now = _clock->nowMillis();
    const Identity completed = _withPublicKey(identity);
    Identity stored = completed.copyWith(
        {.createdAt = completed.createdAt != 0 ? completed.createdAt : now, .updatedAt = now});
    _writeItem(VaultKind::Identity, stored.id, stored.toJson());
    _identities.removeIf([&](const Identity& i) { return i.id == stored.id; });
    _identities.append(stored);
    sortByLabel(_identities);
    notify();
    co_return stored;
}

QCoro::Task<void> AppController::deleteHost(QString id) {
    _deleteItem(VaultKind::Host, id);
    _hosts.removeIf([&](const Host& h) { return h.id == id; });
    notify();
    co_return;
}

QCoro::Task<void> AppController::deleteIdentity(QString id) {
    _deleteItem(VaultKind::Identity, id);
    _identities.removeIf([&](const Identity& i) { return i.id == id; });
    notify();
    co_return;
}

namespace {

StoredItem sealItem(const CryptoService& crypto, const Session& session, VaultKind kind, const QString& id,
                    const Json& content, bool deleted, qint64 now) {
    const QString hlc = session.clock()->tick().encode();
    const EncryptedBlob blob = crypto.encryptJson(content, session.vaultKey(), id);
    if (blob.cipher.size() > SyncApi::MaxItemCipherLength)
        throw OversizedItem(QStringLiteral("This item is too large to sync: encrypted, it takes %1 KiB; the "
                                           "sync server accepts at most %2 KiB per item.")
                                .arg((blob.cipher.size() + 1023) / 1024)
                                .arg(SyncApi::MaxItemCipherLength / 1024));
    StoredItem item;
    item.id = id;
    item.kind = kind;
    item.cipher = blob.cipher;
    item.nonce = blob.nonce;
    item.mac = blob.mac;
    item.hlc = hlc;
    item.deleted = deleted;
    item.updatedAt = now;
    item.dirty = true;
    return item;
}

} // namespace

void AppController::_writeItem(VaultKind kind, const QString& id, const Json& json) {
    if (!_session)
        throw StateError(kLocked);
    _store->putItem(sealItem(*_crypto, *_session, kind, id, json, false, _clock->nowMillis()));
    _persistClock();
    _scheduleSync();
}

void AppController::_deleteItem(VaultKind kind, const QString& id) {
    if (!_session)
        throw StateError(kLocked);
    _store->putItem(sealItem(*_crypto, *_session, kind, id, Json::object(), true, _clock->nowMillis()));
    _persistClock();
    _scheduleSync();
}

void AppController::_persistClock() {
    if (!_session || !_session->clock()->last())
        return;
    const std::string text = toStd(_session->clock()->last()->encode());
    _store->updateMeta([&](Json& meta) { meta["lastHlc"] = text; });
}

Identity AppController::_withPublicKey(const Identity& identity) const {
    if (identity.type != IdentityType::Key)
        return identity;
    const QString publicKey = identity.publicKey.value_or(QString()).trimmed();
    if (!publicKey.isEmpty()) {
        if (!identity.publicKeyFingerprint.value_or(QString()).trimmed().isEmpty())
            return identity; // an existing fingerprint is never recomputed
        try {
            return identity.copyWith({.publicKeyFingerprint = sshFingerprintFromLine(publicKey)});
        } catch (const FormatError&) {
            return identity;
        }
    }
    const QString privateKey = identity.privateKeyPem.value_or(QString()).trimmed();
    if (!privateKey.isEmpty()) {
        if (const auto info = tryExtractOpenSshPublicKey(privateKey, identity.label))
            return identity.copyWith(
                {.publicKey = info->publicKeyLine, .publicKeyFingerprint = info->fingerprint});
    }
    return identity;
}

QCoro::Task<void> AppController::_reloadFromDisk() {
    if (!_session)
        co_return;
    const QList<StoredItem> items = _store->allItems();
    const QByteArray& vaultKey = _session->vaultKey();
    QList<Host> hosts;
    QList<Identity> identities;
    for (const StoredItem& item : items) {
        if (item.deleted)
            continue;
        // An envelope that does not open or read (another key, altered or foreign
        // data, unreadable JSON) is left out silently and stays in the store.
        try {
            const Json content = _crypto->decryptJson({item.cipher, item.nonce, item.mac}, vaultKey, item.id);
            if (item.kind == VaultKind::Identity)
                identities.append(_withPublicKey(Identity::fromJson(content)));
            else
                hosts.append(Host::fromJson(content));
        } catch (const std::exception&) {
        }
    }
    sortByLabel(hosts);
    sortByLabel(identities);
    _hosts = std::move(hosts);
    _identities = std::move(identities);
    notify();
}

} // namespace velmor
