#include "terminal/char_width.h"

#include <array>
#include <cstdint>
#include <utf8proc.h>

namespace velmor::terminal {

namespace {

int computeWidth(char32_t cp) {
    if (cp > 0x10FFFF)
        return 1;
    const int w = utf8proc_charwidth(utf8proc_int32_t(cp));
    if (w >= 2)
        return 2;
    if (w == 1)
        return 1;
    switch (utf8proc_category(utf8proc_int32_t(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
        return 0;
    default:
        // Unassigned and private-use characters take one cell, as fonts draw them.
        return 1;
    }
}

struct BmpTable {
    std::array<uint8_t, 0x10000> width{};
    BmpTable() {
        for (char32_t cp = 0; cp < 0x10000; ++cp)
            width[cp] = uint8_t(computeWidth(cp));
    }
};

} // namespace

int charWidth(char32_t cp) {
    if (cp < 0x300)
        return 1;
    if (cp < 0x10000) {
        static const BmpTable table;
        return table.width[cp];
    }
    return computeWidth(cp);
}

} // namespace velmor::terminal
