#include "terminal/char_width.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utf8proc.h>

namespace velmor::terminal {

namespace {

struct WidthRange {
    char32_t first, last;
    uint8_t width;
};

// Widths decided here rather than by the general rules below, sorted by code point:
// the format characters that are visible, where hosts' C libraries (whose wcwidth()
// lays out `ls -C` columns and prompts) deliberately depart from the plain East Asian
// Width, and characters that became wide in Unicode releases newer than utf8proc's data.
constexpr WidthRange kOverrides[] = {
    {0x0600, 0x0605, 1},   // Arabic number signs: format characters drawn under the digits after them
    {0x06DD, 0x06DD, 1},   // Arabic end of ayah (the same kind, a prepended concatenation mark)
    {0x070F, 0x070F, 1},   // Syriac abbreviation mark (likewise)
    {0x0890, 0x0891, 1},   // Arabic pound and piastre marks above (likewise)
    {0x08E2, 0x08E2, 1},   // Arabic disputed end of ayah (likewise)
    {0x115F, 0x115F, 2},   // Hangul choseong filler: holds the leading consonant's place
    {0x1160, 0x11FF, 0},   // Hangul jungseong and jongseong: join the syllable before them
    {0x2630, 0x2637, 2},   // trigrams (wide since Unicode 16)
    {0x268A, 0x268F, 2},   // monograms and digrams (Unicode 16)
    {0x2FFC, 0x2FFF, 2},   // ideographic description characters (Unicode 15.1)
    {0x31E4, 0x31E5, 2},   // CJK strokes (Unicode 16)
    {0x31EF, 0x31EF, 2},   // CJK stroke (Unicode 15.1)
    {0x3248, 0x324F, 2},   // circled numbers on black squares: ambiguous, wide in C libraries
    {0x4DC0, 0x4DFF, 2},   // Yijing hexagrams (Unicode 16)
    {0xD7B0, 0xD7C6, 0},   // Hangul jungseong extended-B
    {0xD7CB, 0xD7FB, 0},   // Hangul jongseong extended-B
    {0x110BD, 0x110BD, 1}, // Kaithi number sign (prepended concatenation mark)
    {0x110CD, 0x110CD, 1}, // Kaithi number sign above (likewise)
    {0x18CFF, 0x18CFF, 2}, // Khitan small script character (Unicode 16)
    {0x1D300, 0x1D356, 2}, // Tai Xuan Jing symbols (Unicode 16)
    {0x1D360, 0x1D376, 2}, // counting rod numerals (Unicode 16)
};

const WidthRange* findOverride(char32_t cp) {
    const auto* it = std::upper_bound(std::begin(kOverrides), std::end(kOverrides), cp,
                                      [](char32_t c, const WidthRange& r) { return c < r.first; });
    if (it == std::begin(kOverrides) || cp > (--it)->last)
        return nullptr;
    return it;
}

// Unassigned code points that the standard reserves as wide (the CJK ideograph blocks
// and planes), and the pictograph block where every character is wide, so characters
// newer than the tables still take two cells.
bool reservedWide(char32_t cp) {
    return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x1FA70 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x2FFFD) || (cp >= 0x30000 && cp <= 0x3FFFD);
}

// First match wins: the overrides; combining marks (Mn, Me), format characters (Cf)
// and other default-ignorable characters 0; unassigned code points 1 unless reserved
// as wide; East Asian Wide and Fullwidth 2; everything else 1, spacing marks (Mc)
// included.
int computeWidth(char32_t cp) {
    if (cp > 0x10FFFF)
        return 1;
    if (const WidthRange* o = findOverride(cp))
        return o->width;
    const utf8proc_property_t* prop = utf8proc_get_property(utf8proc_int32_t(cp));
    switch (prop->category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
        return 0;
    case UTF8PROC_CATEGORY_CN:
        // Private use takes one cell too, as fonts draw it.
        return reservedWide(cp) ? 2 : 1;
    default:
        break;
    }
    if (prop->ignorable)
        return 0;
    return prop->charwidth >= 2 ? 2 : 1;
}

struct BmpTable {
    std::array<uint8_t, 0x10000> width{};
    BmpTable() {
        for (char32_t cp = 0; cp < 0x10000; ++cp)
            width[cp] = uint8_t(computeWidth(cp));
    }
};

} // namespace

const uint8_t* bmpWidths() {
    static const BmpTable table;
    return table.width.data();
}

int charWidth(char32_t cp) {
    // Below U+0300 every printable character is one cell, U+00AD (soft hyphen, shown
    // as a hyphen although default-ignorable) included.
    if (cp < 0x300)
        return 1;
    if (cp < 0x10000)
        return bmpWidths()[cp];
    return computeWidth(cp);
}

} // namespace velmor::terminal
