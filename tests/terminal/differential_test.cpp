// Differential tests: recorded sessions of real programs (and synthetic streams) fed to
// our engine and to libvterm, comparing the final screens cell by cell: text, width,
// colours and the attributes both support, and the cursor.
#include "../../bench/terminal/streams.h"
#include "terminal/terminal_model.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <vterm.h>

using namespace velmor::terminal;

namespace {

// Runs the same bytes through TerminalModel and libvterm and requires equal final screens and
// cursor positions. Each engine's screen is copied into a Snapshot of plain Probe cells, both
// snapshots are normalised to remove differences that do not count, and then they are compared
// cell by cell. The bytes come from recorded fixture files or from the benchmark stream
// generators. Both engines must use the size set here, because the comparison walks the two grids
// with the same indexes.
constexpr int kCols = 80, kRows = 24;

// The environment variable takes precedence over the path compiled in. A missing file marks the
// test as failed but does not stop it: an empty string is returned and the comparison still runs.
// Binary mode keeps the recorded line endings and control bytes unchanged.
std::string fixture(const std::string& name) {
    const char* root = std::getenv("VELMOR_SOURCE_DIR");
    const std::string dir = root ? std::string(root) + "/tests/fixtures/terminal" : VELMOR_TERMINAL_FIXTURES;
    const std::string path = dir + "/" + name + ".vt";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One cell as both engines can describe it.
struct Probe {
    std::u32string text; // base character and combining marks; empty for blank
    int width = 1;
    std::string fg, bg; // "default", "i<index>" or "rgb<value>"
    bool bold = false, italic = false, underline = false, reverse = false, strike = false;
    // Every field takes part, so anything that should not count has to be made equal beforehand,
    // which is the job of normalise().
    bool operator==(const Probe&) const = default;
};

std::string describe(const Probe& p) {
    std::string s = "'";
    s += toUtf8(p.text);
    s += "' w";
    s += std::to_string(p.width);
    s += " fg ";
    s += p.fg;
    s += " bg ";
    s += p.bg;
    if (p.bold)
        s += " bold";
    if (p.italic)
        s += " italic";
    if (p.underline)
        s += " underline";
    if (p.reverse)
        s += " reverse";
    if (p.strike)
        s += " strike";
    return s;
}

// Cells are indexed by row first, then column: cells[y][x].
struct Snapshot {
    std::vector<std::vector<Probe>> cells;
    int cursorX = 0, cursorY = 0;
};

// The prefix keeps a palette index apart from a direct colour of the same number: "i5" is never
// equal to "rgb5".
std::string tagged(const char* prefix, uint32_t value) {
    std::string s(prefix);
    s += std::to_string(value);
    return s;
}

std::string ourColor(Color c) {
    switch (c.kind()) {
    case Color::Kind::Indexed:
        return tagged("i", c.index());
    case Color::Kind::Rgb:
        return tagged("rgb", c.rgbValue());
    default:
        return "default";
    }
}

// A cell never written and one holding a space both end up with empty text, so the two count as
// the same blank. The right half of a wide character gets width 0 and no text, and its left half
// width 2. Combining marks are stored in the row, not the cell, and are appended to the base
// character.
Snapshot ours(const std::string& bytes) {
    TerminalModel m(kCols, kRows);
    m.write(bytes);
    Snapshot s;
    s.cursorX = m.cursorX();
    s.cursorY = m.cursorY();
    for (int y = 0; y < kRows; ++y) {
        const Row& r = m.screenRow(y);
        auto& row = s.cells.emplace_back();
        for (int x = 0; x < kCols; ++x) {
            const Cell& c = r.cells[size_t(x)];
            Probe p;
            if (c.flags & attr::WideTrail) {
                p.width = 0;
            } else if (c.ch && c.ch != U' ') {
                p.text = std::u32string(1, c.ch);
                if (const auto* marks = r.marksAt(x))
                    p.text += *marks;
            }
            if (c.flags & attr::WideLead)
                p.width = 2;
            p.fg = ourColor(c.fg);
            p.bg = ourColor(c.bg);
            p.bold = c.flags & attr::Bold;
            p.italic = c.flags & attr::Italic;
            // All underline styles reduce to on or off, as on the libvterm side, so a curly and a
            // single underline compare equal.
            p.underline = c.style().underline() != UnderlineStyle::None;
            p.reverse = c.flags & attr::Inverse;
            p.strike = c.flags & attr::Strike;
            row.push_back(p);
        }
    }
    return s;
}

std::string vtermColor(const VTermColor& c, bool foreground) {
    // This test must come first: libvterm marks a default colour with a flag added to its indexed
    // or RGB type, so the later checks would report a concrete colour instead.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
        return "default";
    if (VTERM_COLOR_IS_INDEXED(&c))
        return tagged("i", c.indexed.idx);
    // Red goes into the highest byte, because the number must match what Color::rgbValue() gives
    // for the same colour: 10, 20, 30 becomes 660510.
    return tagged("rgb", (uint32_t(c.rgb.red) << 16) | (uint32_t(c.rgb.green) << 8) | c.rgb.blue);
}

// libvterm takes rows before columns, the reverse of TerminalModel. The alternate screen has to be
// enabled before any input, or full-screen programs would draw over the main screen. Replies the
// terminal would send back are discarded.
Snapshot reference(const std::string& bytes) {
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(
        vt, [](const char*, size_t, void*) {}, nullptr);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    Snapshot s;
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    s.cursorX = std::min(cursor.col, kCols - 1);
    s.cursorY = cursor.row;
    for (int y = 0; y < kRows; ++y) {
        auto& row = s.cells.emplace_back();
        for (int x = 0; x < kCols; ++x) {
            VTermScreenCell c;
            vterm_screen_get_cell(screen, VTermPos{y, x}, &c);
            Probe p;
            // The character list ends at a zero only when it is not full, so both limits are
            // needed.
            for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k)
                p.text.push_back(char32_t(c.chars[k]));
            if (p.text == U" ")
                p.text.clear();
            p.width = c.width == 2 ? 2 : (p.text.empty() && c.width == 1 ? 1 : c.width);
            p.fg = vtermColor(c.fg, true);
            p.bg = vtermColor(c.bg, false);
            p.bold = c.attrs.bold;
            p.italic = c.attrs.italic;
            p.underline = c.attrs.underline != 0;
            p.reverse = c.attrs.reverse;
            p.strike = c.attrs.strike;
            row.push_back(p);
        }
    }
    // The screen and state belong to this handle and go with it; the snapshot holds copies only.
    vterm_free(vt);
    return s;
}

// libvterm reports the right half of a wide character as a cell of width 1 with no
// text; ours marks it width 0. The foreground of a blank cell is invisible, so it is
// not compared.
void normalise(Snapshot& s) {
    for (auto& row : s.cells)
        for (size_t x = 0; x < row.size(); ++x) {
            // Works from left to right: a wide character in column 4 forces column 5 to width 0
            // with no text, whatever the engine reported there.
            if (x > 0 && row[x - 1].width == 2) {
                row[x].width = 0;
                row[x].text.clear();
            }
            // Background, underline and reverse stay in the comparison, since they show even on a
            // blank cell.
            if (row[x].text.empty())
                row[x].fg.assign(1, '-'), row[x].bold = row[x].italic = row[x].strike = false;
        }
}

void compare(const std::string& bytes) {
    Snapshot a = ours(bytes), b = reference(bytes);
    normalise(a);
    normalise(b);
    int mismatches = 0;
    std::string report;
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kCols; ++x) {
            const Probe& p = a.cells[size_t(y)][size_t(x)];
            const Probe& q = b.cells[size_t(y)][size_t(x)];
            if (p == q)
                continue;
            // Counting goes on after the eighth mismatch, so the total is exact while the report
            // stays short.
            if (++mismatches > 8)
                continue;
            report += "  (";
            report += std::to_string(x);
            report += ',';
            report += std::to_string(y);
            report += ") ours ";
            report += describe(p);
            report += "\n          libvterm ";
            report += describe(q);
            report += '\n';
        }
    EXPECT_EQ(mismatches, 0) << report;
    EXPECT_EQ(a.cursorX, b.cursorX);
    EXPECT_EQ(a.cursorY, b.cursorY);
}

// A recorded session by fixture name (printed bare: CTest names must not hold quotes).
struct Session {
    const char* name;
};
void PrintTo(const Session& s, std::ostream* os) {
    *os << s.name;
}

class Recorded : public ::testing::TestWithParam<Session> {};

TEST_P(Recorded, SameScreenAsLibvterm) {
    compare(fixture(GetParam().name));
}

// Each name must have a matching .vt file in the fixture folder and, as it also becomes the test
// name, may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, Recorded,
                         ::testing::Values(Session{"ls_color"}, Session{"git_log"}, Session{"vim"},
                                           Session{"less"}, Session{"htop"}, Session{"tmux"},
                                           Session{"colors256"}),
                         [](const ::testing::TestParamInfo<Session>& info) {
                             return std::string(info.param.name);
                         });

// Only the final screen of each stream is compared, so an error in earlier output shows up only if
// it affects the last 24 rows or the cursor.
TEST(Synthetic, LogLinesColouredListingTuiAndCjkMatchLibvterm) {
    namespace b = velmor::bench;
    compare(b::logLines(64 << 10));
    compare(b::colouredLs(64 << 10, kCols));
    std::string tui = b::tuiRedraw(64 << 10, kCols, kRows);
    // Cuts the stream just before its last switch back to the main screen; otherwise the drawn
    // interface would be gone by the time the screens are read. The sequence must occur in the
    // stream, since resize throws on a failed search.
    tui.resize(tui.rfind("\x1b[?1049l")); // stay on the program's screen
    compare(tui);
    compare(b::cjkText(16 << 10));
}

} // namespace
