#pragma once
// Key derivation and sealing of the vault.
//
// The master password is stretched into a 32-byte master key (Argon2id or
// PBKDF2-HMAC-SHA-256, chosen by KdfParams). Two independent keys come from it with
// HKDF-SHA-256: the authentication key (label "velmor-auth-v1", sent to the sync server
// instead of the password) and the wrap key (label "velmor-wrap-v1", seals the vault
// key). Vault items are sealed with AES-256-GCM under the 32-byte vault key, binding
// the item id as associated data, so an envelope only opens under its own id.
//
// CryptoService holds no state: every method is const and safe to call from any
// thread. deriveMasterKey does its work on the global thread pool and resumes the
// awaiting coroutine on the caller's thread, so the UI thread never blocks on it.
//
// Failures: a key that is not 32 bytes raises ArgumentError ("... expected 32 bytes,
// given N"); Base64 that does not decode raises FormatError; a wrong key, altered bytes
// or another associated text raise AuthenticationError; Argon2id parameters below the
// minimums (parallelism < 1, memory < 8 x parallelism, iterations < 1) raise
// ArgumentError before any work starts.

#include "common/json.h"
#include "crypto/base64.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace velmor {

// How the master key is derived. Written and read as JSON by the sync service client.
struct KdfParams {
    QString algorithm;      // "argon2id" selects Argon2id; any other text PBKDF2-HMAC-SHA-256
    QString salt;           // Base64 of the salt bytes
    qint64 memory = 0;      // Argon2id memory in KiB; 0 for PBKDF2
    qint64 iterations = 0;  // Argon2id passes or PBKDF2 iterations
    qint64 parallelism = 1; // Argon2id lanes; 1 for PBKDF2

    bool isArgon2() const { return algorithm == QLatin1String("argon2id"); }

    // Keys "algorithm", "salt", "memory", "iterations", "parallelism", in that order.
    Json toJson() const;

    // "algorithm" defaults to "argon2id", "memory" to 0 and "parallelism" to 1; "salt"
    // and "iterations" are required. Numbers are truncated to integers. A missing
    // required key, a value of the wrong type or a non-object raise TypeError.
    static KdfParams fromJson(const Json& json);

    bool operator==(const KdfParams&) const = default;
};

// One sealed item: Base64 of the ciphertext (as long as the plaintext), of the 12-byte
// nonce and of the 16-byte tag.
struct EncryptedBlob {
    QString cipher;
    QString nonce;
    QString mac;

    // Keys "cipher", "nonce", "mac", in that order.
    Json toJson() const;

    bool operator==(const EncryptedBlob&) const = default;
};

// The sealed vault key: Base64 of the 32 sealed key bytes, the 12-byte nonce and the
// 16-byte tag.
struct WrappedKey {
    QString cipher;
    QString nonce;
    QString mac;

    // Keys "cipher", "nonce", "mac", in that order.
    Json toJson() const;

    // All three keys are required texts; otherwise TypeError.
    static WrappedKey fromJson(const Json& json);

    bool operator==(const WrappedKey&) const = default;
};

class CryptoService {
public:
    static constexpr int KeyLength = 32;
    static constexpr int NonceLength = 12;
    static constexpr int TagLength = 16;

    // The 32-byte master key. The parameters are checked (and the salt decoded) at
    // once, on the caller's thread; the derivation itself runs on the global thread
    // pool and the coroutine resumes on the caller's thread when it is done.
    QCoro::Task<QByteArray> deriveMasterKey(QString password, KdfParams params) const;

    // The same derivation on the calling thread. The password is used exactly as
    // given, in UTF-8 (no trimming, no normalisation).
    QByteArray deriveMasterKeyBlocking(const QString& password, const KdfParams& params) const;

    // Base64 of hkdf(masterKey, "velmor-auth-v1"): always 44 characters.
    QString deriveAuthKey(const QByteArray& masterKey) const;

    // hkdf(masterKey, "velmor-wrap-v1").
    QByteArray deriveWrapKey(const QByteArray& masterKey) const;

    // Seals the 32 vault-key bytes under the wrap key with a fresh nonce and no
    // associated data.
    WrappedKey wrapVaultKey(const QByteArray& vaultKey, const QByteArray& wrapKey) const;

    // Opens a wrapped vault key; AuthenticationError when the tag does not match.
    QByteArray unwrapVaultKey(const WrappedKey& wrapped, const QByteArray& wrapKey) const;

    // Seals the compact JSON text of a JSON object (keys in their order) under the
    // vault key with a fresh nonce, binding associatedText (the item id) into the tag.
    // A value that is not an object raises ArgumentError.
    EncryptedBlob encryptJson(const Json& object, const QByteArray& vaultKey,
                              const QString& associatedText) const;

    // Opens a sealed item and parses it. AuthenticationError when the tag does not
    // match (wrong key, altered bytes, other associated text) or the nonce or tag has
    // the wrong length; FormatError when the plaintext is not UTF-8 JSON of an object.
    Json decryptJson(const EncryptedBlob& blob, const QByteArray& vaultKey,
                     const QString& associatedText) const;

    // count bytes from the operating system's secure random source.
    QByteArray randomBytes(int count) const;

    // Base64 of 16 random bytes: 24 characters ending in "==". Used as a new salt.
    QString randomBase64() const;

    // HKDF-SHA-256 (RFC 5869) with an empty salt and the label in UTF-8 as info: the
    // first 32 bytes of the output. The shared step of deriveAuthKey and deriveWrapKey;
    // accepts input keying material of any length.
    QByteArray hkdf(const QByteArray& masterKey, const QString& label) const;
};

} // namespace velmor
