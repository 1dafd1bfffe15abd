#pragma once
// The key-derivation settings a sign-in accepts from the sync server.
//
// The server stores and hands out the parameters of an account, and end-to-end
// encryption must not trust it in either direction: settings that are too weak would
// give it an authentication key it could brute-force back to the master password, and
// settings that are too heavy would keep the derivation (and with it the sign-in) busy
// for hours or days, or exhaust the device's memory. Both are refused before anything
// is derived or sent.

#include "common/errors.h"
#include "crypto/crypto_service.h"

namespace velmor {

// Raised by KdfPolicy::check; its text follows "Sign in failed: " on the lock screen.
class KdfPolicyError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

struct KdfPolicy {
    // Parameters of every account this program creates: PBKDF2-HMAC-SHA-256 with this
    // many iterations.
    static constexpr qint64 NewAccountIterations = 600000;

    // Floors: nothing weaker than a new account of this program.
    static constexpr qint64 MinPbkdf2Iterations = NewAccountIterations;
    static constexpr qint64 MinArgon2MemoryKiB = 19 * 1024;           // with 2 or more passes
    static constexpr qint64 MinArgon2SinglePassMemoryKiB = 46 * 1024; // with 1 pass

    // Ceilings: at most a few seconds of derivation on an ordinary machine, and memory
    // it can be expected to spare.
    static constexpr qint64 MaxPbkdf2Iterations = 10000000;
    static constexpr qint64 MaxArgon2MemoryKiB = 1024 * 1024; // 1 GiB
    static constexpr qint64 MaxArgon2Passes = 10;
    static constexpr qint64 MaxArgon2Lanes = 16;

    // Raises KdfPolicyError when the parameters fall outside the bounds above. Fields
    // an algorithm does not use (memory and lanes of PBKDF2) are not looked at.
    static void check(const KdfParams& params);
};

} // namespace velmor
