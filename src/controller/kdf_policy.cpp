#include "controller/kdf_policy.h"

namespace velmor {

void KdfPolicy::check(const KdfParams& params) {
    bool strong;
    bool bounded;
    if (params.isArgon2()) {
        strong = params.iterations >= 2 ? params.memory >= MinArgon2MemoryKiB
                                        : params.iterations == 1 && params.memory >= MinArgon2SinglePassMemoryKiB;
        bounded = params.memory <= MaxArgon2MemoryKiB && params.iterations <= MaxArgon2Passes &&
                  params.parallelism <= MaxArgon2Lanes;
    } else {
        strong = params.iterations >= MinPbkdf2Iterations;
        bounded = params.iterations <= MaxPbkdf2Iterations;
    }
    if (!strong)
        throw KdfPolicyError("The server asked for key-derivation settings weaker than this app allows.");
    if (!bounded)
        throw KdfPolicyError("The server asked for key-derivation settings heavier than this app allows.");
}

} // namespace velmor
