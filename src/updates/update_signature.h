#pragma once
// The publisher's Ed25519 signature over an installer's bytes. A checksum served by
// the same server as the installer proves only that the download is intact; the
// signature proves the publisher built it. The publisher's public key is fixed when
// the program is built (CMake setting VELMOR_UPDATE_PUBLIC_KEY, Base64 of the 32 raw
// key bytes); the matching private key never leaves the publisher's release tool.
//
// Plain functions over OpenSSL, safe on any thread; the file is mapped, not copied.

#include <QByteArray>
#include <QString>

namespace velmor {

// The public key compiled into this build: 32 raw bytes, or empty when the build was
// configured without one (such a build verifies nothing and installs nothing).
QByteArray buildUpdatePublicKey();

// True when `signature` (64 raw bytes) is a valid Ed25519 signature by `publicKey`
// (32 raw bytes) over the whole content of the file at `path`. False for a key or
// signature of the wrong length, a file that cannot be read, or a bad signature.
bool verifyEd25519File(const QString& path, const QByteArray& signature, const QByteArray& publicKey);

} // namespace velmor
