// Graphic rendition, table-driven: an SGR sequence and the style the next printed
// character takes.
#include "terminal/terminal_model.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmor::terminal;

namespace {

// Feeds escape sequences to small TerminalModel screens and reads back cells, modes and callback
// results. For the rendition table, each row passes through one helper that prints a single
// character after the sequence, and the parameterised test compares that cell with the row. The
// standalone tests below cover erasing, cursor and video modes, hyperlinks, titles and the
// clipboard. Each test builds its own model, so no state carries over between them.
struct SgrCase {
    SgrCase(std::string s, Color f, Color b, uint16_t fl, UnderlineStyle u = UnderlineStyle::None)
        : sgr(std::move(s)), fg(f), bg(b), flags(fl), underline(u) {}
    std::string sgr; // written before "X"
    Color fg, bg;
    uint16_t flags;
    UnderlineStyle underline;
};

// The sequence prints nothing and leaves the cursor at the origin, so X lands in column 0 of row
// 0. The cell is returned by value because the model ends with this call.
Cell printed(const std::string& sgr) {
    TerminalModel m(10, 2);
    m.write(sgr + "X");
    return m.screenRow(0).cells[0];
}

class SgrTest : public ::testing::TestWithParam<SgrCase> {};

TEST_P(SgrTest, StyleOfNextCharacter) {
    const SgrCase& c = GetParam();
    const Cell cell = printed(c.sgr);
    EXPECT_EQ(cell.ch, U'X');
    EXPECT_EQ(cell.fg.bits(), c.fg.bits());
    EXPECT_EQ(cell.bg.bits(), c.bg.bits());
    // The underline style shares the flags word, so it is masked out here and checked on its own
    // below. For "\x1b[4:3m" the rest must be exactly 0 and the style Curly; an extra attribute
    // also fails, since this is equality and not a bit test.
    EXPECT_EQ(cell.flags & ~attr::UnderlineMask, c.flags);
    EXPECT_EQ(cell.style().underline(), c.underline);
}

const Color D{};
using C = Color;

// Some rows check how many parameters a colour consumes: in 48;2;1;2;3;1 the last 1 must still
// turn on bold, not be swallowed. The long row sets six attributes and then clears all but bold,
// because 22 is absent. Bright codes map to the upper eight indexes: 91 gives 9 and 102 gives 10.
INSTANTIATE_TEST_SUITE_P(
    Sgr, SgrTest,
    ::testing::Values(SgrCase{"", D, D, 0}, SgrCase{"\x1b[1m", D, D, attr::Bold},
                      SgrCase{"\x1b[2m", D, D, attr::Dim}, SgrCase{"\x1b[3m", D, D, attr::Italic},
                      SgrCase{"\x1b[4m", D, D, 0, UnderlineStyle::Single},
                      SgrCase{"\x1b[4:3m", D, D, 0, UnderlineStyle::Curly},
                      SgrCase{"\x1b[4:0m", D, D, 0, UnderlineStyle::None},
                      SgrCase{"\x1b[21m", D, D, 0, UnderlineStyle::Double}, SgrCase{"\x1b[4;24m", D, D, 0},
                      SgrCase{"\x1b[5m", D, D, attr::Blink}, SgrCase{"\x1b[7m", D, D, attr::Inverse},
                      SgrCase{"\x1b[8m", D, D, attr::Invisible}, SgrCase{"\x1b[9m", D, D, attr::Strike},
                      SgrCase{"\x1b[53m", D, D, attr::Overline}, SgrCase{"\x1b[1;2;22m", D, D, 0},
                      SgrCase{"\x1b[1;3;5;7;8;9;23;25;27;28;29m", D, D, attr::Bold},
                      SgrCase{"\x1b[31m", C::indexed(1), D, 0}, SgrCase{"\x1b[47m", D, C::indexed(7), 0},
                      SgrCase{"\x1b[91;102m", C::indexed(9), C::indexed(10), 0},
                      SgrCase{"\x1b[38;5;208m", C::indexed(208), D, 0},
                      SgrCase{"\x1b[48;5;17m", D, C::indexed(17), 0},
                      SgrCase{"\x1b[38:5:208m", C::indexed(208), D, 0},
                      SgrCase{"\x1b[38;2;10;20;30m", C::rgb(10, 20, 30), D, 0},
                      SgrCase{"\x1b[38:2::10:20:30m", C::rgb(10, 20, 30), D, 0},
                      SgrCase{"\x1b[38:2:10:20:30m", C::rgb(10, 20, 30), D, 0},
                      SgrCase{"\x1b[48;2;1;2;3;1m", D, C::rgb(1, 2, 3), attr::Bold},
                      SgrCase{"\x1b[38;5;300m", D, D, 0},              // out-of-range index ignored
                      SgrCase{"\x1b[58;2;1;2;3;1m", D, D, attr::Bold}, // underline colour skipped whole
                      SgrCase{"\x1b[31;42m\x1b[39m", D, C::indexed(2), 0},
                      SgrCase{"\x1b[31;42m\x1b[49m", C::indexed(1), D, 0},
                      SgrCase{"\x1b[1;31m\x1b[m", D, D, 0}, SgrCase{"\x1b[1;31m\x1b[0m", D, D, 0}));

// "ab" fills columns 0 and 1, then the erase runs from column 2 to the end of the row with
// background 4 active. Column 3 was never printed to, so its colour can come only from the erase,
// while column 0 keeps the default.
TEST(Attributes, EraseUsesTheBackgroundColour) {
    TerminalModel m(4, 2);
    m.write("ab\x1b[44m\x1b[K");
    EXPECT_EQ(m.screenRow(0).cells[3].bg, Color::indexed(4));
    EXPECT_EQ(m.screenRow(0).cells[0].bg, Color());
}

// The second write undoes each setting of the first, so a mode that can be set but not cleared
// fails too. Cursor style 5 is a blinking bar and 2 a steady block.
TEST(Attributes, ReverseVideoModeAndCursorStyle) {
    TerminalModel m(4, 2);
    m.write("\x1b[?5h\x1b[5 q\x1b[?25l");
    EXPECT_TRUE(m.reverseVideo());
    EXPECT_EQ(m.cursorShape(), CursorShape::Bar);
    EXPECT_TRUE(m.cursorBlinking());
    EXPECT_FALSE(m.cursorVisible());
    m.write("\x1b[2 q\x1b[?25h\x1b[?5l");
    EXPECT_EQ(m.cursorShape(), CursorShape::Block);
    EXPECT_FALSE(m.cursorBlinking());
    EXPECT_TRUE(m.cursorVisible());
    EXPECT_FALSE(m.reverseVideo());
}

TEST(Attributes, HyperlinksMarkCellsUntilClosed) {
    TerminalModel m(20, 2);
    m.write("a\x1b]8;id=1;https://example.org/x\x1b\\link\x1b]8;;\x1b\\b");
    const Row& r = m.screenRow(0);
    EXPECT_EQ(r.cells[0].link, 0);
    // Link number 0 means no link. The test stops here if the cell has none, since the lookup on
    // the next line needs a real number.
    ASSERT_NE(r.cells[1].link, 0);
    EXPECT_EQ(m.hyperlink(r.cells[1].link), "https://example.org/x");
    EXPECT_EQ(r.cells[4].link, r.cells[1].link);
    EXPECT_EQ(r.cells[5].link, 0);
}

// Three title sequences produce only two callbacks: setting "two" again is not reported, whichever
// terminator ends the sequence. The clipboard payload reaches the callback still encoded, just as
// it was sent.
TEST(Attributes, TitleAndClipboardCallbacks) {
    TerminalModel m(20, 2);
    std::vector<std::string> titles;
    std::string targets, payload;
    m.onTitleChanged = [&](const std::string& t) {
        titles.push_back(t);
    };
    m.onClipboardWrite = [&](const std::string& t, const std::string& p) {
        targets = t, payload = p;
    };
    m.write("\x1b]0;one\x07\x1b]2;two\x1b\\\x1b]2;two\x07\x1b]52;c;aGVsbG8=\x07");
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m.title(), "two");
    EXPECT_EQ(targets, "c");
    EXPECT_EQ(payload, "aGVsbG8=");
}

} // namespace
