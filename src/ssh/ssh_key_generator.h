#pragma once
// Ed25519 key generation in the OpenSSH private-key container, and "SHA256:" key
// fingerprints.
//
// Everything here is a pure function of its arguments (plus the secure random source
// for generation); nothing is shared, so any thread may call it. Failures are raised:
// StateError when the Ed25519 primitive misbehaves, FormatError for unusable input.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>
#include <cstdint>

namespace velmor {

// A freshly generated key pair in the texts an identity stores.
struct GeneratedSshKey {
    QString privateKeyText; // unencrypted OpenSSH private key, PEM-armoured, LF line ends
    QString publicKeyLine;  // "ssh-ed25519 " + Base64(public blob) + " " + comment
    QString fingerprint;    // sshFingerprint(public blob)

    bool operator==(const GeneratedSshKey&) const = default;
};

// Generates a new Ed25519 key pair from the secure random source. The comment is
// written unchanged (may be empty: the line then ends in a space). Takes well under a
// millisecond, so calling it on the UI thread is fine; raises StateError("Unexpected
// Ed25519 key sizes") if the primitive hands back keys of other sizes, or when the
// random source fails.
GeneratedSshKey generateEd25519Key(const QString& comment);

// The same on a pool thread, for callers that want to keep every primitive off the UI
// thread. The result (or the failure) arrives on the awaiting thread.
QCoro::Task<GeneratedSshKey> generateEd25519KeyAsync(QString comment);

// Imports the private key text on a pool thread (decrypting takes a noticeable time)
// and raises what importPrivateKeys raises: FormatError "Private key is encrypted",
// "Invalid passphrase", and the like. Nothing of the key is kept.
QCoro::Task<void> checkPrivateKeyAsync(QString text, std::optional<QString> passphrase);

// "SHA256:" + Base64 of SHA-256(blob) with every "=" removed (43 characters after the
// prefix). Any bytes are accepted.
QString sshFingerprint(const QByteArray& blob);

// Fingerprint of the key in a public key line "type base64 [comment...]": white space
// trimmed, split on runs of white space, the second field Base64-decoded and hashed.
// The decoded bytes are not parsed. Raises FormatError("Invalid SSH public key") for
// fewer than two fields and FormatError for a second field that is not Base64.
QString sshFingerprintFromLine(const QString& line);

// Building blocks of the container, exposed for tests and for the key reader.
namespace sshkey {

inline constexpr char kPemBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr char kPemEnd[] = "-----END OPENSSH PRIVATE KEY-----";
// "openssh-key-v1" and its terminating zero byte.
inline constexpr char kMagic[] = "openssh-key-v1";
inline constexpr int kMagicSize = 15;

// Appends a big-endian uint32.
void _writeUint32(QByteArray& builder, std::uint32_t value);
// Appends a uint32 byte count and the bytes.
void _writeString(QByteArray& builder, const QByteArray& bytes);
// The 51-byte "ssh-ed25519" public key blob of a 32-byte public key.
QByteArray _publicKeyBlob(const QByteArray& publicKey);
// The private section (check values, key, comment, padding 1..n to a multiple of 8).
QByteArray _privateKeyBlob(const QByteArray& seed, const QByteArray& publicKey, const QString& comment,
                           std::uint32_t checkValue);
// Begin line, the Base64 text cut into 70-column lines, end line; every line ends in LF.
QString _wrapPem(const QString& base64);

} // namespace sshkey

} // namespace velmor
