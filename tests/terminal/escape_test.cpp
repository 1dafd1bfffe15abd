// Escape sequences, table-driven: bytes in, screen text, cursor and reply bytes out.
// Every case is also fed split in two at every byte position, and must give the same
// screen and replies, since hosts deliver output in arbitrary chunks.
#include "terminal/terminal_model.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmor::terminal;

namespace {

struct EscapeCase {
    EscapeCase(const char* n, std::string in, std::string s, int x = -1, int y = -1, std::string r = {})
        : name(n), input(std::move(in)), screen(std::move(s)), cursorX(x), cursorY(y), reply(std::move(r)) {}
    const char* name;
    std::string input;
    std::string screen; // screenText(): rows joined with '\n', trailing blanks trimmed
    int cursorX, cursorY;
    std::string reply;
    int cols = 10, rows = 4;
};

struct Outcome {
    std::string screen;
    int x, y;
    std::string reply;
};

Outcome run(const EscapeCase& c, size_t split) {
    TerminalModel m(c.cols, c.rows);
    std::string reply;
    m.onOutput = [&](std::string s) {
        reply += s;
    };
    if (split == std::string::npos) {
        m.write(c.input);
    } else {
        m.write(std::string_view(c.input).substr(0, split));
        m.write(std::string_view(c.input).substr(split));
    }
    return {m.screenText(), m.cursorX(), m.cursorY(), reply};
}

// The case on a 20x6 screen, for sequences that need room.
EscapeCase wide(EscapeCase c) {
    c.cols = 20, c.rows = 6;
    return c;
}

std::string esc(const std::string& s) {
    std::string out;
    for (char ch : s)
        out += ch == '\x1b' ? std::string("\\e") : std::string(1, ch);
    return out;
}

const std::vector<EscapeCase>& cases() {
    static const std::vector<EscapeCase> list = {
        // Printing and wrapping
        {"plain text", "hello", "hello", 5, 0},
        {"pending wrap keeps cursor on last column", "0123456789", "0123456789", 9, 0},
        {"wrap happens on the next character", "0123456789A", "0123456789\nA", 1, 1},
        {"CR in pending wrap stays on the line", "0123456789\rX", "X123456789", 1, 0},
        {"no autowrap overwrites last column", "\x1b[?7l0123456789ABC", "012345678C", 9, 0},
        {"CRLF", "ab\r\ncd", "ab\ncd", 2, 1},
        {"LF keeps column", "ab\ncd", "ab\n  cd", 4, 1},
        {"LNM makes LF a newline", "\x1b[20hab\ncd", "ab\ncd", 2, 1},
        {"backspace", "abc\b\bX", "aXc", 2, 0},
        {"backspace at column 0 stays", "\bX", "X", 1, 0},
        {"tab stops every 8", "a\tb", "a       b", 9, 0},
        {"tab clamps at last column", "\t\t\tx", "         x", 9, 0},
        {"set and clear tab stop", "\x1b[3g\x1b[4G\x1bH\r\tX", "   X", 4, 0},
        {"back tab", "\x1b[10G\x1b[Zx", "        x", 9, 0},
        {"scrolls at bottom", "1\r\n2\r\n3\r\n4\r\n5", "2\n3\n4\n5", 1, 3},
        // Cursor movement
        {"CUP is 1-based", "\x1b[2;3HX", "\n  X", 3, 1},
        {"CUP defaults to home", "abc\x1b[HX", "Xbc", 1, 0},
        {"CUP clamps", "\x1b[99;99HX", "\n\n\n         X", 9, 3},
        {"CUU CUD CUF CUB", "\x1b[3;3H\x1b[A\x1b[2C\x1b[B\x1b[3DX", "\n\n X", 2, 2},
        {"zero count means one", "\x1b[5G\x1b[0DX", "   X", 4, 0},
        {"CNL and CPL", "\x1b[5Gx\x1b[2Ey\x1b[Fz", "    x\nz\ny", 1, 1},
        {"CHA and HPA", "\x1b[4Gx\x1b[8`y", "   x   y", 8, 0},
        {"VPA keeps column", "\x1b[4G\x1b[3dX", "\n\n   X", 4, 2},
        {"HPR and VPR", "\x1b[2a\x1b[1eX", "\n  X", 3, 1},
        {"save and restore cursor (ESC 7/8)",
         "\x1b[2;5H\x1b"
         "7\x1b[H\x1b"
         "8X",
         "\n    X", 5, 1},
        {"save and restore cursor (CSI s/u)", "\x1b[3;2H\x1b[s\x1b[H\x1b[uX", "\n\n X", 2, 2},
        {"restore brings back the pen",
         "\x1b[31m\x1b"
         "7\x1b[0m\x1b"
         "8X",
         "X", 1, 0},
        wide({"restore brings back a pending wrap",
              "\x1b[1;20HX\x1b"
              "7\x1b[4;4H\x1b"
              "8Y",
              "                   X\nY", 1, 1}),
        // Erasing
        {"EL to end", "abcdef\x1b[3G\x1b[K", "ab", 2, 0},
        {"EL to start", "abcdef\x1b[3G\x1b[1K", "   def", 2, 0},
        {"EL whole line", "abcdef\x1b[2K", "", 6, 0},
        {"ED below", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", "aaa\nb", 1, 1},
        {"ED above", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", "\n  b\nccc", 1, 1},
        {"ED all keeps the cursor", "aaa\r\nbbb\x1b[2J", "", 3, 1},
        {"clear screen then home", "aaa\r\nbbb\x1b[2J\x1b[H", "", 0, 0},
        {"ECH erases without moving", "abcdef\x1b[2G\x1b[3X", "a   ef", 1, 0},
        // Erasing in the last column cancels the pending wrap: the next character
        // overwrites that column.
        wide({"EL cancels a pending wrap", "\x1b[1;20HQ\x1b[KR", "                   R", 19, 0}),
        wide({"EL to start cancels a pending wrap", "\x1b[1;20HQ\x1b[1KR", "                   R", 19, 0}),
        wide({"ED cancels a pending wrap", "\x1b[1;20HQ\x1b[JR", "                   R", 19, 0}),
        wide({"ED all cancels a pending wrap", "\x1b[1;20HQ\x1b[2JR", "                   R", 19, 0}),
        wide({"ECH cancels a pending wrap", "\x1b[1;20HQ\x1b[XR", "                   R", 19, 0}),
        // Insert and delete
        {"ICH", "abcdef\x1b[2G\x1b[2@", "a  bcdef", 1, 0},
        {"ICH pushes cells off the edge", "0123456789\x1b[1G\x1b[3@", "   0123456", 0, 0},
        {"DCH", "abcdef\x1b[2G\x1b[2P", "adef", 1, 0},
        {"IRM insert mode", "abc\x1b[1G\x1b[4hXY", "XYabc", 2, 0},
        {"IL", "1\r\n2\r\n3\x1b[2H\x1b[L", "1\n\n2\n3", 0, 1},
        {"DL", "1\r\n2\r\n3\r\n4\x1b[2H\x1b[2M", "1\n4", 0, 1},
        {"REP repeats last character", "x\x1b[3b", "xxxx", 4, 0},
        // Scroll regions
        {"DECSTBM homes the cursor", "abc\x1b[2;3r", "abc", 0, 0},
        {"LF scrolls inside region only", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3H\nX", "1\n3\nX\n4", 1, 2},
        {"RI at region top scrolls down", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[2H\x1bMX", "1\nX\n2\n4", 1, 1},
        {"SU and SD in region", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[S", "1\n3\n\n4", 0, 0},
        {"SD", "1\r\n2\r\n3\x1b[T", "\n1\n2\n3", 1, 2},
        {"origin mode is relative to region", "\x1b[2;3r\x1b[?6h\x1b[1;1HX\x1b[9;1HY", "\nX\nY", 1, 2},
        {"IL outside region does nothing", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[4H\x1b[L", "1\n2\n3\n4", 0, 3},
        {"invalid region ignored", "ab\x1b[3;2r", "ab", 2, 0},
        // Index, NEL, reset
        {"IND and NEL",
         "ab\x1b"
         "Dc\x1b"
         "Ed",
         "ab\n  c\nd", 1, 2},
        // U+0080..U+009F in UTF-8 are not controls and show nothing.
        wide({"NEL code point in UTF-8 does not act",
              "ab\xc2\x85"
              "cd",
              "abcd", 4, 0}),
        wide({"CSI code point in UTF-8 does not act",
              "ab\xc2\x9b"
              "3Dx",
              "ab3Dx", 5, 0}),
        wide({"string code points in UTF-8 start no string",
              "\xc2\x90"
              "a\xc2\x9d"
              "0;b\x07\xc2\x9e"
              "c\xc2\x9c"
              "d",
              "a0;bcd", 6, 0}),
        wide({"C1 code points after a wide character", "\xe4\xb8\xad\xc2\x8d\xc2\x84x", "中x", 3, 0}),
        {"RIS clears",
         "abc\x1b[31m\x1b"
         "c",
         "", 0, 0},
        {"DECALN fills with E", "\x1b#8", "EEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE\nEEEEEEEEEE", 0, 0},
        // Character sets
        {"DEC special graphics", "\x1b(0lqk\x1b(Bx", "┌─┐x", 4, 0},
        {"SO and SI switch to G1", "\x1b)0\x0eq\x0fq", "─q", 2, 0},
        // Wide and combining characters
        {"wide character takes two cells",
         "\xe4\xb8\xad"
         "a",
         "中a", 3, 0},
        {"emoji is wide",
         "\xf0\x9f\x98\x80"
         "b",
         "😀b", 3, 0},
        {"wide character wraps early", "012345678\xe4\xb8\xad", "012345678\n中", 2, 1},
        {"overwriting half a wide character clears it", "\xe4\xb8\xad\x1b[2Gx", " x", 2, 0},
        {"combining mark joins previous cell", "e\xcc\x81x", "e\xcc\x81x", 2, 0},
        {"combining mark after wide character", "\xe4\xb8\xad\xcc\x81", "中\xcc\x81", 2, 0},
        {"combining mark in pending wrap", "012345678e\xcc\x81", "012345678e\xcc\x81", 9, 0},
        // Character widths: the cursor ends just after the last character.
        wide({"decomposed Hangul syllable takes two cells", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab|",
              "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab|", 3, 0}),
        wide({"Hangul extended-B jamo join the syllable", "\xea\xb0\x80\xed\x9e\xb0\xed\x9f\xbb|",
              "\xea\xb0\x80\xed\x9e\xb0\xed\x9f\xbb|", 3, 0}),
        wide({"circled number on black square is wide",
              "\xe3\x89\x88"
              "a",
              "\xe3\x89\x88"
              "a",
              3, 0}),
        wide({"hexagram is wide",
              "\xe4\xb7\x80"
              "a",
              "\xe4\xb7\x80"
              "a",
              3, 0}),
        wide({"Arabic number sign takes a cell",
              "a\xd8\x80"
              "1",
              "a\xd8\x80"
              "1",
              3, 0}),
        // UTF-8 errors
        {"stray continuation byte", "a\x80z", "a\xef\xbf\xbdz", 3, 0},
        {"truncated sequence then ASCII", "a\xe4\xb8z", "a\xef\xbf\xbdz", 3, 0},
        {"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", 2, 0},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 4, 0},
        // Sequences that must not print
        {"OSC title with BEL",
         "\x1b]0;title\x07"
         "x",
         "x", 1, 0},
        {"OSC with ST", "\x1b]2;title\x1b\\x", "x", 1, 0},
        {"DCS ignored", "\x1bPq#0;2;0;0;0\x1b\\x", "x", 1, 0},
        {"APC and PM ignored", "\x1b_hidden\x1b\\\x1b^also\x1b\\x", "x", 1, 0},
        {"CAN aborts a sequence",
         "\x1b[3\x18"
         "A",
         "A", 1, 0},
        {"unknown CSI ignored", "\x1b[?999;5zX", "X", 1, 0},
        {"too many intermediates ignored", "\x1b[1 !\"mX", "X", 1, 0},
        {"controls inside CSI are executed", "ab\x1b[\r2CX", "abX", 3, 0},
        {"huge parameter clamps", "\x1b[99999999999999CX", "         X", 9, 0},
        {"many parameters",
         "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;"
         "35mX",
         "X", 1, 0},
        // Replies
        {"DA1", "\x1b[c", "", 0, 0, "\x1b[?62;22c"},
        {"DA2", "\x1b[>c", "", 0, 0, "\x1b[>1;10;0c"},
        {"DSR status", "\x1b[5n", "", 0, 0, "\x1b[0n"},
        {"CPR", "\x1b[2;3H\x1b[6n", "", 2, 1, "\x1b[2;3R"},
        {"CPR in origin mode", "\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n", "", 2, 2, "\x1b[2;3R"},
        {"DECXCPR", "\x1b[3;4H\x1b[?6n", "", 3, 2, "\x1b[?3;4;1R"},
        {"DECRQM set", "\x1b[?2004h\x1b[?2004$p", "", 0, 0, "\x1b[?2004;1$y"},
        {"DECRQM reset", "\x1b[?1$p", "", 0, 0, "\x1b[?1;2$y"},
        {"DECRQM synchronized update", "\x1b[?2026h\x1b[?2026$p\x1b[?2026l\x1b[?2026$p", "", 0, 0,
         "\x1b[?2026;1$y\x1b[?2026;2$y"},
        {"DECRQM unknown", "\x1b[?4242$p", "", 0, 0, "\x1b[?4242;0$y"},
        {"DECRQM ANSI insert", "\x1b[4h\x1b[4$p", "", 0, 0, "\x1b[4;1$y"},
        {"DECRQM column switching", "\x1b[?40h\x1b[?40$p", "", 0, 0, "\x1b[?40;1$y"},
        {"window size report", "\x1b[18t", "", 0, 0, "\x1b[8;4;10t"},
        {"foreground colour query", "\x1b]10;?\x07", "", 0, 0, "\x1b]10;rgb:d9d9/e4e4/f2f2\x07"},
        {"background query with ST", "\x1b]11;?\x1b\\", "", 0, 0, "\x1b]11;rgb:0a0a/1111/1a1a\x1b\\"},
        {"palette query", "\x1b]4;196;?\x07", "", 0, 0, "\x1b]4;196;rgb:ffff/0000/0000\x07"},
        {"clipboard read refused", "\x1b]52;c;?\x07", "", 0, 0, ""},
        // Alternate screen
        {"1049 saves, clears and restores", "main\x1b[?1049halt\x1b[?1049l", "main", 4, 0},
        {"alt screen starts empty", "main\x1b[?1049h", "", 4, 0},
        // Entering the alternate screen while on it clears it again; the cursor stays
        // and leaving restores the cursor saved on the main screen. The mode query
        // shows which screen is active.
        {"1049 again clears the alt screen", "\x1b[?1049habc\x1b[?1049hX\x1b[?1049$p", "   X", 4, 0,
         "\x1b[?1049;1$y"},
        {"1049 twice after text on main", "abc\x1b[?1049h\x1b[?1049hX\x1b[?1049$p", "   X", 4, 0,
         "\x1b[?1049;1$y"},
        {"1049 again then leaving restores main", "main\x1b[?1049halt\x1b[?1049h\x1b[2;2H\x1b[?1049lX",
         "mainX", 5, 0},
        {"47 switches without clearing alt", "a\x1b[?47hb\x1b[?47lc\x1b[?47h", " b", 3, 0},
        {"1047 clears alt on leaving", "a\x1b[?1047hb\x1b[?1047l\x1b[?1047h", "", 2, 0},
        {"1048 saves the cursor", "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lX", "\n X", 2, 1},
        wide({"1049 reset on the main screen restores the cursor",
              "\x1b[2;5H\x1b[?1049h\x1b[?1049l\x1b[4;10H\x1b[?1049lX", "\n    X", 5, 1}),
        // Column mode (80/132): the size stays the view's; with mode 40 the switch
        // clears the screen, resets the margins and homes the cursor.
        wide({"DECCOLM without mode 40 does nothing", "abc\x1b[?3hX\x1b[?3lY", "abcXY", 5, 0}),
        wide({"DECCOLM with mode 40 clears and homes", "abc\r\ndef\x1b[?40h\x1b[?3hX", "X", 1, 0}),
        wide({"DECCOLM reset with mode 40 clears and homes", "abc\r\ndef\x1b[?40h\x1b[?3lX", "X", 1, 0}),
        wide({"DECCOLM resets the margins", "\x1b[2;3r\x1b[?40h\x1b[?3h\x1b[?6h\x1b[HX", "X", 1, 0}),
        wide({"DECCOLM on the alternate screen", "main\x1b[?1049halt\x1b[?40h\x1b[?3h\x1b[?1049l", "main", 4,
              0}),
    };
    return list;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, GivesScreenCursorAndReply) {
    const EscapeCase& c = GetParam();
    const Outcome whole = run(c, std::string::npos);
    EXPECT_EQ(whole.screen, c.screen) << "input: " << esc(c.input);
    if (c.cursorX >= 0) {
        EXPECT_EQ(whole.x, c.cursorX) << "input: " << esc(c.input);
        EXPECT_EQ(whole.y, c.cursorY) << "input: " << esc(c.input);
    }
    EXPECT_EQ(esc(whole.reply), esc(c.reply));
}

TEST_P(EscapeTest, SplitAtEveryByteGivesTheSameResult) {
    const EscapeCase& c = GetParam();
    const Outcome whole = run(c, std::string::npos);
    for (size_t split = 1; split < c.input.size(); ++split) {
        const Outcome part = run(c, split);
        ASSERT_EQ(part.screen, whole.screen) << "split at " << split << " of " << esc(c.input);
        ASSERT_EQ(part.x, whole.x) << "split at " << split;
        ASSERT_EQ(part.y, whole.y) << "split at " << split;
        ASSERT_EQ(part.reply, whole.reply) << "split at " << split;
    }
}

std::string caseName(const ::testing::TestParamInfo<EscapeCase>& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Sequences, EscapeTest, ::testing::ValuesIn(cases()), caseName);

} // namespace
