#pragma once
// A host: one server entry of the vault, in plaintext. Exists only in memory and,
// as JSON, inside a sealed envelope. A value type; change it with copyWith.

#include "common/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmor {

struct Host {
    QString id;                        // version-4 UUID text; never changes
    QString label;                     // display name; may be empty
    QString address;                   // host name or IP address
    qint64 port = 22;                  // TCP port
    QString username;                  // SSH login name
    std::optional<QString> identityId; // identity used to sign in; none: ask
    QStringList tags;                  // free tags in the user's order
    bool alwaysConnected = false;      // keep the terminal session connected
    qint64 createdAt = 0;              // ms since the Unix epoch, first save
    qint64 updatedAt = 0;              // ms since the Unix epoch, every save

    // Keys in the fixed order id, label, address, port, username, identityId, tags,
    // alwaysConnected, createdAt, updatedAt; every key always written.
    Json toJson() const;

    // Reads a record; a value of the wrong type (or a missing id) raises TypeError.
    // Defaults: label/address/username "", port 22, identityId none, tags empty,
    // alwaysConnected false unless the literal true, timestamps 0.
    static Host fromJson(const Json& json);

    struct Changes {
        std::optional<bool> alwaysConnected = {};
        std::optional<qint64> createdAt = {};
        std::optional<qint64> updatedAt = {};
    };
    Host copyWith(const Changes& changes) const;

    // "user@address:port"; nothing left out, so an empty user name gives "@...".
    QString endpoint() const;

    // First code point of the trimmed label (or of the address when the label is
    // blank), upper-cased with locale-independent rules; "?" when both are empty.
    QString avatarLetter() const;

    bool operator==(const Host&) const = default;
};

} // namespace velmor
