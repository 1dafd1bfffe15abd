// Scroll-back, resize with reflow, selection text, search, damage and bounded parsing.
#include "terminal/terminal_model.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmor::terminal;

namespace {

// CR LF goes between lines but not after the last, so n lines take exactly n rows and the final
// one does not cause an extra scroll.
std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i)
        s += "line" + std::to_string(i) + (i < to ? "\r\n" : "");
    return s;
}

TEST(Scrollback, KeepsLinesThatScrollOffWithTheirStyle) {
    TerminalModel m(20, 3);
    // The bytes are a two-column character followed by a combining accent. This row and three more
    // on a three-row screen push exactly one line into history.
    m.write("\x1b[31mred\x1b[0m plain \xe4\xb8\xad\xcc\x81!\r\n" + lines(1, 3));
    ASSERT_EQ(m.historySize(), 1);
    EXPECT_EQ(m.lineText(-1), "red plain 中\xcc\x81!");
    // Negative numbers address history, with -1 the newest line, and 0 is the top row of the
    // screen. Red covers columns 0 to 2 and the reset comes before the space at 3. The wide
    // character takes columns 10 and 11, and the accent has no cell of its own.
    Row r;
    m.lineAt(-1, r);
    EXPECT_EQ(r.cells[0].fg, Color::indexed(1));
    EXPECT_EQ(r.cells[3].fg, Color());
    EXPECT_TRUE(r.cells[10].flags & attr::WideLead);
    EXPECT_TRUE(r.cells[11].flags & attr::WideTrail);
    EXPECT_EQ(m.lineText(0), "line1");
}

TEST(Scrollback, IsBoundedAndDropsTheOldest) {
    TerminalModel m(10, 2, 100);
    // Of 500 lines, 498 scroll off and the last 100 of those stay, line399 to line498. The
    // absolute number of the top row also counts the dropped lines, so it is 498 and not 100.
    m.write(lines(1, 500));
    EXPECT_EQ(m.historySize(), 100);
    EXPECT_EQ(m.lineText(-100), "line399");
    EXPECT_EQ(m.lineText(-1), "line498");
    EXPECT_EQ(m.firstVisibleAbsolute(), 498);
}

TEST(Scrollback, ClearedByEd3AndUntouchedByTheAlternateScreen) {
    TerminalModel m(10, 2);
    m.write(lines(1, 5));
    EXPECT_EQ(m.historySize(), 3);
    // Fifteen lines scroll through the alternate screen, yet the main screen's three history lines
    // must come back unchanged.
    m.write("\x1b[?1049h" + lines(6, 20));
    EXPECT_EQ(m.historySize(), 0); // the alternate screen has none of its own
    m.write("\x1b[?1049l");
    EXPECT_EQ(m.historySize(), 3);
    m.write("\x1b[3J");
    EXPECT_EQ(m.historySize(), 0);
}

TEST(Scrollback, PlainLinesAreStoredCompactly) {
    // Lines have at most 85 characters, so none wraps at 200 columns. The last CR LF leaves an
    // empty row, which makes 10001 rows, and 50 of them are on screen: 9951 in history.
    TerminalModel m(200, 50);
    std::string out;
    for (int i = 0; i < 10000; ++i)
        out += "2026-01-01 12:00:00 INFO worker-" + std::to_string(i % 7) +
               " request served in 12ms path=/api/v1/items?page=" + std::to_string(i) + "\r\n";
    m.write(out);
    ASSERT_EQ(m.historySize(), 9951);
    // A full cell array would be 200 * 16 bytes per line.
    EXPECT_LT(m.scrollbackMemoryBytes() / size_t(m.historySize()), 200u);
}

TEST(Resize, ReflowsWrappedLinesBothWays) {
    TerminalModel m(10, 4);
    m.write("0123456789abcdef\r\nshort");
    EXPECT_EQ(m.screenText(), "0123456789\nabcdef\nshort");
    // The wrap at column 10 was made by the screen and not by a line break, so a wider screen
    // joins the two rows again. The cursor stays behind the same text.
    m.resize(20, 4);
    EXPECT_EQ(m.screenText(), "0123456789abcdef\nshort");
    EXPECT_EQ(m.cursorX(), 5);
    EXPECT_EQ(m.cursorY(), 1);
    // Sixteen characters now take four rows of 5, 5, 5 and 1.
    m.resize(5, 4);
    // Five rows of text on four: the first goes to the scroll-back.
    EXPECT_EQ(m.historySize(), 1);
    EXPECT_EQ(m.lineText(-1), "01234");
    EXPECT_EQ(m.screenText(), "56789\nabcde\nf\nshort");
    EXPECT_EQ(m.cursorY(), 3);
    // Five letters fill the row, so the cursor stays on the last column, 4, as column 5 does not
    // exist.
    EXPECT_EQ(m.cursorX(), 4);
}

TEST(Resize, WideCharactersMoveWholeToTheNextRow) {
    TerminalModel m(6, 3);
    // Two letters and two wide characters fill six columns. At five columns, only one cell is left
    // for the second wide character, so it moves down and that cell stays blank.
    m.write("ab\xe4\xb8\xad\xe6\x96\x87");
    m.resize(5, 3);
    EXPECT_EQ(m.screenText(), "ab中\n文");
}

TEST(Resize, RowsShrinkKeepsTheCursorLineAndGrowPullsBack) {
    TerminalModel m(10, 5);
    m.write(lines(1, 5));
    // Rows leave at the top and not at the bottom, so the cursor's line stays visible; growing
    // takes them back out of history and moves the cursor down again.
    m.resize(10, 3);
    EXPECT_EQ(m.screenText(), "line3\nline4\nline5");
    EXPECT_EQ(m.historySize(), 2);
    EXPECT_EQ(m.cursorY(), 2);
    m.resize(10, 5);
    EXPECT_EQ(m.screenText(), "line1\nline2\nline3\nline4\nline5");
    EXPECT_EQ(m.historySize(), 0);
    EXPECT_EQ(m.cursorY(), 4);
}

TEST(Resize, ReportsThroughTheCallbackOnlyOnChange) {
    TerminalModel m(80, 24);
    std::vector<std::vector<int>> calls;
    m.onResize = [&](int c, int r, int w, int h) {
        calls.push_back({c, r, w, h});
    };
    m.resize(100, 30, 900, 600);
    m.resize(100, 30, 900, 600);
    // Zero and negative sizes become one column and one row, and the callback reports those
    // corrected values.
    m.resize(0, -3, 0, 0);
    EXPECT_EQ(calls, (std::vector<std::vector<int>>{{100, 30, 900, 600}, {1, 1, 0, 0}}));
    EXPECT_EQ(m.cols(), 1);
    m.write("\xe4\xb8\xad"
            "abc"); // a wide character in one column must not loop or overflow
    EXPECT_EQ(m.cursorX(), 0);
}

TEST(Resize, AlternateScreenIsCutNotReflowed) {
    TerminalModel m(10, 3);
    m.write("main text\x1b[?1049h\x1b[H"
            "0123456789");
    // The alternate screen loses what lies beyond column 5. The hidden main screen is reflowed by
    // the same call, which shows once it returns.
    m.resize(5, 3);
    EXPECT_EQ(m.screenText(), "01234");
    m.write("\x1b[?1049l");
    EXPECT_EQ(m.screenText(), "main\ntext");
}

TEST(Selection, TextJoinsWrappedRowsAndTrimsLineEnds) {
    TerminalModel m(10, 4);
    m.write("0123456789abc   \r\nnext  line");
    const int64_t top = m.firstVisibleAbsolute();
    // Both ends are included. The wrapped rows join without a line break, spaces at the line's end
    // go and those inside a line stay.
    EXPECT_EQ(m.textBetween({top, 0}, {top + 2, 9}), "0123456789abc\nnext  line");
    EXPECT_EQ(m.textBetween({top + 2, 3}, {top, 5}), "56789abc\nnext"); // reversed ends
}

TEST(Selection, WordAndLine) {
    TerminalModel m(30, 3);
    m.write("cd /usr/local/bin && ls\r\n\xe4\xb8\xad\xe6\x96\x87 text");
    const int64_t top = m.firstVisibleAbsolute();
    // Slashes belong to a word, so the whole path is taken, columns 3 to 16. Column 1 in the later
    // check is the second half of a wide character and still selects the whole word.
    EXPECT_EQ(m.wordAt({top, 6}), (TextRange{{top, 3}, {top, 16}}));
    EXPECT_EQ(m.wordAt({top, 18}), (TextRange{{top, 18}, {top, 19}})); // "&&"
    EXPECT_EQ(m.wordAt({top + 1, 1}), (TextRange{{top + 1, 0}, {top + 1, 3}}));
    // The 35 letters fill one row and part of another, which scrolls the screen by one. Absolute
    // numbers do not move with it, so top still names the first line.
    m.write("\r\n" + std::string(35, 'w'));
    EXPECT_EQ(m.lineAtPoint({top + 3, 2}), (TextRange{{top + 2, 0}, {top + 3, 29}}));
}

TEST(Search, FindsAcrossScrollbackAndWrapsCaseInsensitively) {
    TerminalModel m(10, 3);
    m.write("Error one\r\nok\r\nan err\r\nor here\r\n\xe4\xb8\xad"
            "ERROR");
    // "err" and "or" are on separate lines (CR LF, not a wrap), so they do not join.
    const auto hits = m.find("error");
    // Two of the five lines have scrolled off, so the oldest is top - 2. Hits are listed oldest
    // first, and the last starts at column 2, behind the wide character.
    const int64_t top = m.firstVisibleAbsolute();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (TextRange{{top - 2, 0}, {top - 2, 4}}));
    EXPECT_EQ(hits[1], (TextRange{{top + 2, 2}, {top + 2, 6}}));
    EXPECT_EQ(m.find("error", true).size(), 0u);
    EXPECT_EQ(m.find("ERROR", true).size(), 1u);

    m.write("\r\n0123456789wrapped");
    // The match takes columns 8 and 9 of one row and 0 and 1 of the next; the end column is
    // included.
    const auto wrapped = m.find("89wr");
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].start.col, 8);
    EXPECT_EQ(wrapped[0].end.col, 1);
    EXPECT_EQ(wrapped[0].end.line, wrapped[0].start.line + 1);
    EXPECT_EQ(m.find("中e")[0].start.col, 0);
    EXPECT_TRUE(m.find("").empty());
}

TEST(Damage, MarksOnlyChangedRowsAndEverythingOnScroll) {
    TerminalModel m(10, 4);
    std::vector<uint8_t> rows;
    // A new model starts out damaged. Taking the damage also clears it, so the second call finds
    // none.
    m.takeDamage(rows);
    EXPECT_FALSE(m.takeDamage(rows));
    m.write("\x1b[3;1Hx");
    ASSERT_TRUE(m.takeDamage(rows));
    // The cursor left row 0 as well, but moving it does not mark a row; only the written cell
    // does.
    EXPECT_EQ(rows, (std::vector<uint8_t>{0, 0, 1, 0}));
    // A line feed on the bottom row shifts every row up.
    m.write("\x1b[4;1H\n");
    ASSERT_TRUE(m.takeDamage(rows));
    EXPECT_EQ(rows, (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(BoundedWrite, ConsumesAtMostTheBudgetAndKeepsStateBetweenSlices) {
    const std::string input = "\x1b[1;31mred\x1b[0m \xe4\xb8\xad\r\n" + lines(1, 40);
    TerminalModel whole(20, 5), sliced(20, 5);
    whole.write(input);
    size_t offset = 0, calls = 0;
    while (offset < input.size()) {
        // Three-byte slices cut escape sequences and characters in the middle, so the parser must
        // carry its state from call to call.
        const size_t used = sliced.write(std::string_view(input).substr(offset), 3);
        ASSERT_LE(used, 3u);
        // A call that used no bytes would keep this loop running forever.
        ASSERT_GT(used, 0u);
        offset += used;
        ++calls;
    }
    // This is the length divided by 3 and rounded up: each call but the last must use its full
    // budget.
    EXPECT_EQ(calls, (input.size() + 2) / 3);
    EXPECT_EQ(sliced.screenText(), whole.screenText());
    EXPECT_EQ(sliced.lineText(-sliced.historySize()), whole.lineText(-whole.historySize()));
    EXPECT_EQ(sliced.write("", 10), 0u);
}

// Runs of printable ASCII are found several bytes at a time; any other byte must end
// the run wherever it falls, exactly as when the bytes arrive one by one.
TEST(BoundedWrite, EveryNonPrintableByteEndsAPrintableRunWhereverItFalls) {
    const unsigned char specials[] = {0x00, 0x07, 0x08, 0x09, 0x0A, 0x0D, 0x1B, 0x1F,
                                      0x7F, 0x80, 0x9B, 0xC3, 0xE4, 0xFF};
    for (const unsigned char special : specials) {
        // Moving the byte through twenty positions puts it at the start, in the middle and at the
        // end of a block read at once.
        for (size_t at = 0; at < 20; ++at) {
            std::string text = "abcdefghijklmnopqrstuvwxyz~ !XYZ";
            text[at] = char(special);
            TerminalModel whole(40, 4), byByte(40, 4);
            whole.write(text);
            // One byte per call leaves no run to speed up, so this model serves as the reference.
            for (const char c : text)
                byByte.write(std::string_view(&c, 1));
            SCOPED_TRACE(testing::Message() << "byte " << int(special) << " at " << at);
            for (int line = 0; line < 4; ++line)
                EXPECT_EQ(whole.lineText(line), byByte.lineText(line));
            EXPECT_EQ(whole.cursorX(), byByte.cursorX());
            EXPECT_EQ(whole.cursorY(), byByte.cursorY());
        }
    }
}

TEST(ClearScreen, EraseAndHomeEmptiesTheViewAndKeepsHistory) {
    TerminalModel m(10, 3);
    std::string sent;
    m.onOutput = [&](std::string s) {
        sent += s;
    };
    m.write(lines(1, 5));
    // Erasing does not move the cursor, so the second sequence is needed to bring it home. The two
    // lines already in history stay.
    m.write("\x1b[2J\x1b[H");
    EXPECT_EQ(m.screenText(), "");
    EXPECT_EQ(m.cursorX(), 0);
    EXPECT_EQ(m.cursorY(), 0);
    EXPECT_EQ(m.historySize(), 2);
    EXPECT_EQ(sent, "");
}

TEST(ClearScreen, LocalWriteLeavesAHalfArrivedHostSequenceIntact) {
    TerminalModel m(10, 3);
    m.write("abc\x1b[3"); // the rest of "ESC[31m" is still on its way
    // With write() these bytes would break off the host's unfinished sequence, and the 1m that
    // follows would appear as text.
    m.writeLocal("\x1b[2J\x1b[H");
    EXPECT_EQ(m.screenText(), "");
    m.write("1mX");
    EXPECT_EQ(m.screenText(), "X");
    EXPECT_EQ(m.screenRow(0).cells[0].fg, Color::indexed(1));
}

} // namespace
