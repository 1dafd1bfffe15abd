#pragma once
// The 256-colour table: 16 theme colours, then the xterm 6x6x6 colour cube (16..231)
// and the 24-step grey ramp (232..255). Colours are 0xRRGGBB.

#include <array>
#include <cstdint>

namespace velmor::terminal {

constexpr uint32_t xtermColor(int index) {
    if (index >= 16 && index < 232) {
        const int i = index - 16;
        constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
        return uint32_t(levels[i / 36] << 16 | levels[(i / 6) % 6] << 8 | levels[i % 6]);
    }
    if (index >= 232 && index < 256) {
        const int v = 8 + (index - 232) * 10;
        return uint32_t(v << 16 | v << 8 | v);
    }
    return 0;
}

inline std::array<uint32_t, 256> makePalette(const std::array<uint32_t, 16>& base) {
    std::array<uint32_t, 256> p{};
    for (int i = 0; i < 256; ++i)
        p[size_t(i)] = i < 16 ? base[size_t(i)] : xtermColor(i);
    return p;
}

} // namespace velmor::terminal
