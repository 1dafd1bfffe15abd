#pragma once
// Recovers the public key of an OpenSSH private key text without its passphrase: the
// container keeps the public key blobs in the clear, ahead of the (possibly encrypted)
// private section.
//
// The text is hostile input: damaged Base64, truncated containers and absurd counts
// yield nothing; nothing is read beyond the decoded bytes. Pure and thread-safe.

#include <QByteArray>
#include <QString>
#include <optional>

namespace velmor {

struct SshPublicKeyInfo {
    QByteArray keyBlob;    // the first public key blob of the container
    QString publicKeyLine; // key type + " " + Base64(keyBlob) [+ " " + trimmed comment]
    QString fingerprint;   // sshFingerprint(keyBlob)

    bool operator==(const SshPublicKeyInfo&) const = default;
};

// Finds the first OpenSSH private key block in `text` (anything around it is ignored;
// line breaks and indentation inside it are too) and returns its first public key.
// A comment that is blank after trimming adds nothing to the line. Returns nothing for
// any text that holds no readable container, including PKCS#1 and SEC1 keys.
std::optional<SshPublicKeyInfo> tryExtractOpenSshPublicKey(const QString& text,
                                                           const std::optional<QString>& comment = {});

namespace sshkey {

// The clear parts of an OpenSSH private key container, for the key importer.
struct OpenSshContainer {
    QString cipherName;
    QString kdfName;
    QByteArray kdfOptions;
    quint32 keyCount = 0;
    QByteArray publicBlob; // the first public key blob
    QString keyType;       // read from the start of publicBlob; never empty
    // The private section (encrypted unless cipherName is "none"); nothing when the
    // container ends before it.
    std::optional<QByteArray> privateSection;
};

// Reads the first OpenSSH private key block of `text` as tryExtractOpenSshPublicKey
// does; nothing when that yields nothing.
std::optional<OpenSshContainer> readOpenSshContainer(const QString& text);

} // namespace sshkey

} // namespace velmor
