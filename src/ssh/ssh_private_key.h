#pragma once
// Imports private keys from PEM text for SSH authentication: OpenSSH containers
// ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256/384/521"; unencrypted or encrypted
// with the container's cipher and KDF), PKCS#1 "RSA PRIVATE KEY" (optionally with the
// traditional PEM encryption headers) and SEC1 "EC PRIVATE KEY". One text may hold
// several PEM blocks; each becomes one key, in order.
//
// The text is hostile input. Failures are raised as FormatError with the texts users
// see (through the session's error mapping), e.g. "Private key is encrypted",
// "Invalid passphrase", "Unsupported key type: DSA PRIVATE KEY".
//
// Decrypting an encrypted key takes a noticeable time (about 0.1 s): call this off
// the UI thread. Thread-safe otherwise.

#include <QString>
#include <libssh/libssh.h>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace velmor::sshkey {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using UniqueSshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// Bcrypt rounds above this are refused: a hostile key could otherwise keep the
// importing thread busy for hours (each round costs milliseconds). Keys made by the
// usual tools use 16 to a few hundred.
inline constexpr quint32 kMaxKdfRounds = 1000;

// The keys of every PEM block in `text`. A passphrase that is absent or empty counts
// as none. Raises FormatError when any block fails, or when there is no block at all.
std::vector<UniqueSshKey> importPrivateKeys(const QString& text, const std::optional<QString>& passphrase);

} // namespace velmor::sshkey
