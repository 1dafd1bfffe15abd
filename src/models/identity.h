#pragma once
// An identity: one credential of the vault (a saved password, or an SSH private key
// with its optional passphrase and public key, or the keys a running SSH agent
// holds), in plaintext. A value type. Like Host, it keeps the JSON keys it does not
// know in `otherKeys` and writes them back unchanged after its own.

#include "common/json.h"

#include <QString>

#include <optional>

namespace velmor {

// Agent: sign in with the keys of the user's SSH agent; nothing of a key is stored.
enum class IdentityType { Password, Key, Agent };

// "key" gives Key, "agent" gives Agent; every other text, and none, gives Password
// (exact comparison).
IdentityType parseIdentityType(const std::optional<QString>& text);
// "password", "key" or "agent".
QString toString(IdentityType type);

struct Identity {
    QString id;
    QString label;
    IdentityType type = IdentityType::Password;
    std::optional<QString> password;             // password identities
    std::optional<QString> privateKeyPem;        // key identities: PEM / OpenSSH text
    std::optional<QString> passphrase;           // of the private key, if any
    std::optional<QString> publicKey;            // OpenSSH public key line
    std::optional<QString> publicKeyFingerprint; // "SHA256:..." of the public key
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    Json otherKeys = Json::object(); // keys this version does not know, in order read

    // Keys in the fixed order id, label, type, password, privateKeyPem, passphrase,
    // publicKey, publicKeyFingerprint, createdAt, updatedAt; absent texts as null;
    // then otherKeys.
    Json toJson() const;

    // Reads a record; a value of the wrong type (or a missing id) raises TypeError.
    static Identity fromJson(const Json& json);

    // Given values replace fields; none keeps the current value (a field cannot be
    // cleared this way).
    struct Changes {
        std::optional<qint64> createdAt = {};
        std::optional<qint64> updatedAt = {};
        std::optional<QString> publicKey = {};
        std::optional<QString> publicKeyFingerprint = {};
    };
    Identity copyWith(const Changes& changes) const;

    // Password identity: a present, non-empty password (blanks count). Key identity:
    // a private key text that is not blank. Agent identity: always (the agent is
    // asked when connecting).
    bool isUsable() const;

    bool operator==(const Identity&) const = default;
};

} // namespace velmor
