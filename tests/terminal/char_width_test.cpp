// Character widths, table-driven: one or more characters of each width class, with
// the cells they take.
#include "terminal/char_width.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

using namespace velmor::terminal;

namespace {

// Checks charWidth against a table of code points that should take zero, one or two cells. Each
// row becomes one test, named after its code point, and a failure also prints the row's
// description. Every code point is looked up alone, so how several characters combine on screen is
// not covered here.
struct WidthCase {
    const char* what;
    char32_t cp;
    int width;
};

// GoogleTest finds this printer through the argument's namespace, so it has to stay beside
// WidthCase. Padding is to at least four hex digits: 'a' prints as U+0061 and 0x1F600 as U+1F600.
// Even eight digits fit the buffer.
void PrintTo(const WidthCase& c, std::ostream* os) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", unsigned(c.cp));
    *os << buf << " (" << c.what << ")";
}

class CharWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CharWidthTest, Cells) {
    EXPECT_EQ(charWidth(GetParam().cp), GetParam().width);
}

// Several rows sit on either side of a boundary, so a range that is off by one fails: 0x115F is
// wide while its neighbour 0x1160 takes no cells, and 0x4DC0 and 0x4DFF are the two ends of the
// hexagrams. Unassigned code points differ by place: 0x0378 is narrow, 0x3FFFD wide. Give each
// code point one row only, because the test names are built from it and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Classes, CharWidthTest,
    ::testing::Values(
        // Narrow
        WidthCase{"Latin letter", U'a', 1}, WidthCase{"Cyrillic letter", 0x0416, 1},
        WidthCase{"soft hyphen", 0x00AD, 1}, WidthCase{"spacing mark", 0x0903, 1},
        WidthCase{"East Asian ambiguous", 0x2460, 1}, WidthCase{"halfwidth katakana", 0xFF71, 1},
        WidthCase{"regional indicator", 0x1F1E6, 1}, WidthCase{"private use", 0xE000, 1},
        WidthCase{"unassigned", 0x0378, 1}, WidthCase{"tally mark", 0x1D377, 1},
        // Visible format characters (prepended concatenation marks)
        WidthCase{"Arabic number sign", 0x0600, 1}, WidthCase{"Arabic end of ayah", 0x06DD, 1},
        WidthCase{"Syriac abbreviation mark", 0x070F, 1}, WidthCase{"Arabic pound mark above", 0x0890, 1},
        WidthCase{"Arabic disputed end of ayah", 0x08E2, 1}, WidthCase{"Kaithi number sign", 0x110BD, 1},
        WidthCase{"Kaithi number sign above", 0x110CD, 1},
        // Zero width: marks, format and default-ignorable characters, Hangul vowels and
        // final consonants
        WidthCase{"combining acute", 0x0301, 0}, WidthCase{"enclosing circle", 0x20DD, 0},
        WidthCase{"zero width space", 0x200B, 0}, WidthCase{"zero width joiner", 0x200D, 0},
        WidthCase{"byte order mark", 0xFEFF, 0}, WidthCase{"variation selector 16", 0xFE0F, 0},
        WidthCase{"interlinear annotation anchor", 0xFFF9, 0}, WidthCase{"language tag", 0xE0001, 0},
        WidthCase{"variation selector 17", 0xE0100, 0}, WidthCase{"Hangul jungseong filler", 0x1160, 0},
        WidthCase{"Hangul jungseong a", 0x1161, 0}, WidthCase{"Hangul jungseong last", 0x11A7, 0},
        WidthCase{"Hangul jongseong nieun", 0x11AB, 0}, WidthCase{"Hangul jongseong last", 0x11FF, 0},
        WidthCase{"Hangul jungseong extended-B", 0xD7B0, 0},
        WidthCase{"Hangul jongseong extended-B", 0xD7FB, 0}, WidthCase{"Hangul filler", 0x3164, 0},
        WidthCase{"halfwidth Hangul filler", 0xFFA0, 0},
        // Wide
        WidthCase{"Hangul choseong", 0x1100, 2}, WidthCase{"Hangul choseong filler", 0x115F, 2},
        WidthCase{"Hangul syllable", 0xD55C, 2}, WidthCase{"CJK ideograph", 0x4E2D, 2},
        WidthCase{"ideographic space", 0x3000, 2}, WidthCase{"fullwidth exclamation", 0xFF01, 2},
        WidthCase{"circled number ten on black square", 0x3248, 2},
        WidthCase{"circled number eighty on black square", 0x324F, 2}, WidthCase{"first hexagram", 0x4DC0, 2},
        WidthCase{"last hexagram", 0x4DFF, 2}, WidthCase{"trigram", 0x2630, 2},
        WidthCase{"digram", 0x268F, 2}, WidthCase{"Tai Xuan Jing monogram", 0x1D300, 2},
        WidthCase{"counting rod", 0x1D360, 2}, WidthCase{"ideographic description character", 0x2FFC, 2},
        WidthCase{"CJK stroke", 0x31EF, 2}, WidthCase{"emoji", 0x1F600, 2},
        WidthCase{"emoji modifier", 0x1F3FB, 2}, WidthCase{"newer emoji", 0x1FAE9, 2},
        WidthCase{"CJK extension B", 0x20000, 2}, WidthCase{"CJK extension I", 0x2EBF0, 2},
        WidthCase{"unassigned CJK plane", 0x3FFFD, 2}),
    [](const ::testing::TestParamInfo<WidthCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so the plus
        // sign of the printed form is left out: 0x4E2D becomes U4E2D.
        char buf[16];
        std::snprintf(buf, sizeof buf, "U%04X", unsigned(info.param.cp));
        return std::string(buf);
    });

} // namespace
