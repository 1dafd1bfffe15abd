#pragma once
// The sealed envelope of one vault item as the local store keeps it. A value type; the
// id is the record key and never part of the record map.

#include "common/json.h"
#include "models/vault_kind.h"

#include <QString>

namespace velmor {

struct StoredItem {
    QString id; // the item id (record key)
    VaultKind kind = VaultKind::Host;
    QString cipher;       // Base64 ciphertext
    QString nonce;        // Base64 12-byte nonce
    QString mac;          // Base64 16-byte tag
    QString hlc;          // clock text of the last change
    bool deleted = false; // tombstone
    qint64 updatedAt = 0; // ms since the Unix epoch of the last change
    bool dirty = false;   // local change not yet accepted by the server

    // The record map: keys "kind", "cipher", "nonce", "mac", "hlc", "deleted",
    // "updatedAt", "dirty", in that order.
    Json toJson() const;

    // Builds an item from its record key and map. "kind" that is absent or not
    // "host"/"identity" reads as host; absent texts read as ""; "deleted" and "dirty"
    // are true only for the literal true; "updatedAt" is any number truncated, 0 when
    // absent. A record that is not an object, or a value of the wrong type for "kind",
    // a text key or "updatedAt", raises TypeError.
    static StoredItem fromRecord(const QString& id, const Json& record);

    bool operator==(const StoredItem&) const = default;
};

} // namespace velmor
