#pragma once
// Scans over host output eight bytes at a time, for the engine's hot paths: a flood
// is mostly printable ASCII and line feeds. Each byte's top bit is parked before a
// subtraction, so no subtraction borrows across bytes; the results are the same as
// byte-by-byte loops, on any byte order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor::terminal::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The length of the leading run of printable ASCII (0x20..0x7E) in `p`.
inline size_t printableRun(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = word(p + i);
        // A top bit left clear by the first subtraction means below 0x20, set by the
        // second means 0x7F; a set top bit in `w` means 0x80 and above.
        const uint64_t atLeastSpace = (w | kHigh) - 0x20 * kOnes;
        const uint64_t del = (w | kHigh) - 0x7F * kOnes;
        const uint64_t stop = (~atLeastSpace | del | w) & kHigh;
        if (stop != 0) {
            // Each byte's flag is exact, so the first one set is the first stop.
            if constexpr (std::endian::native == std::endian::little)
                return i + size_t(std::countr_zero(stop)) / 8;
            else if constexpr (std::endian::native == std::endian::big)
                return i + size_t(std::countl_zero(stop)) / 8;
            break;
        }
    }
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F)
        ++i;
    return i;
}

// The line feeds (LF, VT, FF) among `n` bytes.
inline size_t countFeeds(const unsigned char* b, size_t n) {
    size_t feeds = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = word(b + i);
        const uint64_t low = (w | kHigh) - 0x0A * kOnes;  // top bit: byte >= 0x0A
        const uint64_t high = (w | kHigh) - 0x0D * kOnes; // top bit: byte >= 0x0D
        const uint64_t hits = low & ~high & ~w & kHigh;   // and below 0x80
        feeds += size_t(((hits >> 7) * kOnes) >> 56);     // sums the bytes' 0s and 1s
    }
    for (; i < n; ++i)
        feeds += uint8_t(b[i] - 0x0A) < 3 ? 1 : 0;
    return feeds;
}

} // namespace velmor::terminal::scan
