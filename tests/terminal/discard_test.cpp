// Lines that a write pushes out of the scroll-back before it ends are not built: the
// model with that shortcut must end every write exactly where plain parsing ends, on a
// table of inputs and on generated ones, however the bytes are split.
#include "terminal/terminal_model.h"

#include <gtest/gtest.h>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

using namespace velmor::terminal;

namespace {

struct Resize {
    int cols, rows;
};
using Step = std::variant<std::string, Resize>;

std::string repeat(int n, const std::function<std::string(int)>& line) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line(i);
    return s;
}

// A model of each kind, fed alike; replies are recorded.
struct Pair {
    TerminalModel fast, plain;
    std::string fastReplies, plainReplies;
    Pair(int cols, int rows, size_t scrollback) : fast(cols, rows, scrollback), plain(cols, rows, scrollback) {
        plain.setDiscardLines(false);
        fast.onOutput = [this](std::string s) { fastReplies += s; };
        plain.onOutput = [this](std::string s) { plainReplies += s; };
    }
};

void expectSameRow(const Row& a, const Row& b, const std::string& where) {
    ASSERT_EQ(a.cells.size(), b.cells.size()) << where;
    for (size_t x = 0; x < a.cells.size(); ++x)
        ASSERT_EQ(a.cells[x], b.cells[x]) << where << " column " << x;
    ASSERT_EQ(a.wrapped, b.wrapped) << where;
    ASSERT_EQ(a.combining, b.combining) << where;
}

// Everything a reader sees: size, screen, scroll-back, cursor, modes, title, links and
// damage.
void expectSameState(Pair& p, const std::string& where) {
    TerminalModel& f = p.fast;
    TerminalModel& s = p.plain;
    ASSERT_EQ(f.cols(), s.cols()) << where;
    ASSERT_EQ(f.rows(), s.rows()) << where;
    ASSERT_EQ(f.historySize(), s.historySize()) << where;
    ASSERT_EQ(f.firstVisibleAbsolute(), s.firstVisibleAbsolute()) << where;
    ASSERT_EQ(f.isAlternateScreen(), s.isAlternateScreen()) << where;
    ASSERT_EQ(f.cursorX(), s.cursorX()) << where;
    ASSERT_EQ(f.cursorY(), s.cursorY()) << where;
    ASSERT_EQ(f.cursorVisible(), s.cursorVisible()) << where;
    ASSERT_EQ(f.cursorShape(), s.cursorShape()) << where;
    ASSERT_EQ(f.cursorBlinking(), s.cursorBlinking()) << where;
    ASSERT_EQ(f.reverseVideo(), s.reverseVideo()) << where;
    ASSERT_EQ(f.synchronizedUpdate(), s.synchronizedUpdate()) << where;
    ASSERT_EQ(f.title(), s.title()) << where;
    const InputModes& fi = f.inputModes();
    const InputModes& si = s.inputModes();
    ASSERT_EQ(std::tie(fi.applicationCursor, fi.applicationKeypad, fi.newLine, fi.bracketedPaste, fi.focusEvents,
                       fi.mouse, fi.mouseEncoding),
              std::tie(si.applicationCursor, si.applicationKeypad, si.newLine, si.bracketedPaste, si.focusEvents,
                       si.mouse, si.mouseEncoding))
        << where;
    ASSERT_EQ(p.fastReplies, p.plainReplies) << where;
    Row a, b;
    for (int line = -f.historySize(); line < f.rows(); ++line) {
        f.lineAt(line, a);
        s.lineAt(line, b);
        expectSameRow(a, b, where + ", line " + std::to_string(line));
        for (const Cell& c : a.cells)
            ASSERT_EQ(f.hyperlink(c.link), s.hyperlink(c.link)) << where;
    }
    std::vector<uint8_t> fd, sd;
    ASSERT_EQ(f.takeDamage(fd), s.takeDamage(sd)) << where;
    ASSERT_EQ(fd, sd) << where;
}

// Hidden state (pen, saved cursor, charsets, tab stops, pending wrap, the last printed
// character, modes) shows once more bytes arrive: print, repeat, tab, restore, report.
const char* const kProbe = "P\x1b[3b\tT\x1b" "8Q\x1b[6n\x1b[?6$p\x1b[?7$p\x1b[4$p\x1b[20$p\x1b[?1049$p\x1b[?25$p";

// How a step's bytes are split into writes.
enum class Split { Whole, Bytes1, Bytes7, Bytes97, Bytes4096, AsTheView };

void feed(Pair& p, std::string_view bytes, Split split) {
    auto both = [&](std::string_view part) {
        p.fast.write(part);
        p.plain.write(part);
    };
    size_t pos = 0;
    while (pos < bytes.size()) {
        const std::string_view rest = bytes.substr(pos);
        size_t n = rest.size();
        switch (split) {
        case Split::Whole:
            break;
        case Split::Bytes1:
            n = 1;
            break;
        case Split::Bytes7:
            n = std::min<size_t>(7, n);
            break;
        case Split::Bytes97:
            n = std::min<size_t>(97, n);
            break;
        case Split::Bytes4096:
            n = std::min<size_t>(4096, n);
            break;
        case Split::AsTheView:
            if (const size_t run = p.fast.discardableLength(rest))
                n = run;
            else
                n = std::min<size_t>(300, n);
            break;
        }
        both(rest.substr(0, n));
        pos += n;
    }
}

void run(Pair& p, const std::vector<Step>& steps, Split split, const std::string& name) {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (const auto* bytes = std::get_if<std::string>(&steps[i])) {
            feed(p, *bytes, split);
        } else {
            const Resize r = std::get<Resize>(steps[i]);
            p.fast.resize(r.cols, r.rows);
            p.plain.resize(r.cols, r.rows);
        }
        expectSameState(p, name + ", after step " + std::to_string(i));
        if (::testing::Test::HasFatalFailure())
            return;
    }
    feed(p, kProbe, Split::Whole);
    expectSameState(p, name + ", after the probe");
}

std::string numbered(int n, const char* prefix = "line ") {
    return repeat(n, [&](int i) { return prefix + std::to_string(i) + "\r\n"; });
}

struct Case {
    const char* name;
    int cols, rows;
    size_t scrollback;
    std::vector<Step> steps;
    bool discards; // the shortcut must be taken at least once
};

std::vector<Case> cases() {
    const std::string sgr = repeat(120, [](int i) {
        return "\x1b[" + std::to_string(31 + i % 7) + ";1m" + std::to_string(i) + "\x1b[0m mixed \x1b[38;5;" +
               std::to_string(i % 256) + "mcolour\x1b[48:2::10:20:" + std::to_string(i % 256) + "m bg\x1b[m\r\n";
    });
    const std::string wide = repeat(100, [](int i) {
        return "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 n\xcc\x83\xcc\x84 " + std::to_string(i) +
               " \xf0\x9f\x98\x80 long enough to wrap \xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\n";
    });
    return {
        {"plain lines", 20, 5, 10, {numbered(200)}, true},
        {"mixed SGR", 30, 6, 12, {sgr}, true},
        {"wide chars and combining marks, wrapping", 11, 4, 9, {wide}, true},
        {"a wide char at the last column", 9, 3, 8,
         {repeat(80, [](int i) { return "abcdefgh\xe4\xb8\xad" + std::to_string(i) + "\r\n"; })}, true},
        {"alternate screen in between", 16, 4, 10,
         {numbered(40) + "\x1b[?1049h" + numbered(40, "alt ") + "\x1b[?1049l" + numbered(40, "back ")}, true},
        {"ends on the alternate screen", 16, 4, 10, {numbered(40) + "\x1b[?1049h" + numbered(30, "alt ")}, true},
        {"scroll regions", 16, 6, 10,
         {numbered(40) + "\x1b[2;4r" + numbered(20, "region ") + "\x1b[r\x1b[6;1H" + numbered(40, "full ")}, true},
        {"OSC titles and links", 24, 4, 10,
         {repeat(60, [](int i) {
             return "\x1b]0;title " + std::to_string(i) + "\x07\x1b]8;;https://example.com/" +
                    std::to_string(i % 3) + "\x1b\\link\x1b]8;;\x1b\\ " + std::to_string(i) + "\r\n\x1b]2;t" +
                    std::to_string(i) + "\x1b\\";
         })},
         true},
        {"colour queries answered on the way", 24, 4, 10,
         {repeat(50, [](int i) { return "q" + std::to_string(i) + "\x1b]10;?\x07\x1b]4;1;?\x1b\\\r\n"; })}, true},
        {"save and restore the cursor", 16, 5, 10,
         {"\x1b[2;3H\x1b[33mS\x1b" "7" + numbered(40) + "\x1b" "8saved" + numbered(40) + "\x1b[s" + numbered(30) +
          "\x1b[u!"},
         true},
        {"origin mode", 16, 6, 10,
         {"\x1b[2;5r\x1b[?6h" + numbered(30) + "\x1b[H@\x1b[?6l\x1b[r\x1b[6;1H" + numbered(40)}, true},
        {"insert and delete lines", 16, 6, 10,
         {numbered(30) + "\x1b[3;1H\x1b[2L" + numbered(3, "in ") + "\x1b[4;1H\x1b[3M\x1b[6;1H" + numbered(40)},
         true},
        {"tabs", 30, 4, 10,
         {"\x1b[3g\x1b[5G\x1bH\x1b[12G\x1bH\r" +
          repeat(60, [](int i) { return "\ta\tb" + std::to_string(i) + "\t\tc\r\n"; }) + "\x1b[g"},
         true},
        {"charsets, insert mode, repeat", 20, 4, 10,
         {"\x1b(0" + repeat(50, [](int i) { return "lqqk" + std::to_string(i) + "\x0e" + "x\x0f\r\n"; }) +
          "\x1b(B\x1b[4h" + repeat(40, [](int i) { return "\rins" + std::to_string(i) + "\x1b[3b\r\n"; }) +
          "\x1b[4l"},
         true},
        {"erase and move along the row", 20, 4, 10,
         {repeat(60, [](int i) {
             return "abcdefghij\x1b[5D\x1b[2X\x1b[1P\x1b[2@\x1b[3G" + std::to_string(i) + "\x1b[K\x1b[41m\x1b[1K\x1b[m\r\n";
         })},
         true},
        {"autowrap off", 8, 4, 10, {"\x1b[?7l" + numbered(50, "a very long line ") + "\x1b[?7h"}, true},
        {"long lines that wrap many times", 7, 3, 6,
         {repeat(40, [](int i) { return std::string(size_t(3 + i % 30), char('a' + i % 26)) + "\r\n"; })}, true},
        {"clears in between", 16, 4, 10,
         {numbered(30) + "\x1b[2J\x1b[H" + numbered(30) + "\x1b" "c" + numbered(30) + "\x1b[3J" + numbered(30)},
         true},
        {"starts at the top of the screen", 16, 6, 10, {"\x1b[H" + numbered(60)}, true},
        {"bare line feeds with LNM, VT and FF", 16, 4, 10,
         {"\x1b[20h" + repeat(60, [](int i) { return "n" + std::to_string(i) + (i % 3 ? "\n" : i % 2 ? "\v" : "\f"); }) +
          "\x1b[20l"},
         true},
        {"no scroll-back", 16, 4, 0, {numbered(40)}, true},
        {"a one-row screen", 16, 1, 3, {numbered(40)}, true},
        {"resize between chunks", 20, 5, 10,
         {numbered(40), Resize{12, 3}, numbered(40, "narrow wrapped line "), Resize{30, 8}, numbered(40),
          Resize{5, 2}, numbered(40)},
         true},
        {"invalid and cut UTF-8", 16, 4, 10,
         {repeat(50, [](int i) { return "\xe4\xb8 \xff\xc3(\xc2\x9b" + std::to_string(i) + "\xf0\x9f\x98\r\n"; })},
         true},
        {"a sequence cut at the end", 16, 4, 10, {numbered(40) + "\x1b[3", "1mred" + numbered(40) + "\x1b]0;ti",
                                                   "tle\x07" + numbered(40)},
         true},
    };
}

// A sequence that moves the cursor off the bottom row, changes the region or the
// screen, amid line feeds: every line feed after it that no longer scrolls must not
// count, whatever the number of lines on either side.
std::vector<Case> movedOffTheBottom() {
    std::vector<Case> out;
    for (const char* mover : {"\x1b[H", "\x1b[3A", "\x1b[2F", "\x1bM", "\x1b" "8", "\x1b[u", "\x1b[1;3r",
                              "\x1b[?1049h", "\x1b[?47l", "\x1b[2L", "\x1b[T", "\x1b" "c", "\x1b[3d", "\x1b[4;1f",
                              "\x1b[2J", "\x1b[?6h"}) {
        Case c{"a cursor move amid the lines", 10, 4, 5, {}, true};
        for (int after = 0; after < 14; ++after)
            c.steps.emplace_back("\x1b[4;1H\x1b[r\x1b[?1049l\x1b[?6l" + numbered(12, "before ") + mover +
                                 numbered(after, "after "));
        out.push_back(std::move(c));
    }
    return out;
}

TEST(DiscardedLines, EveryWriteEndsAsPlainParsingEnds) {
    std::vector<Case> all = cases();
    for (Case& c : movedOffTheBottom())
        all.push_back(std::move(c));
    for (const Case& c : all) {
        for (Split split : {Split::Whole, Split::Bytes1, Split::Bytes7, Split::Bytes97, Split::Bytes4096,
                            Split::AsTheView}) {
            Pair p(c.cols, c.rows, c.scrollback);
            const std::string name = std::string(c.name) + ", split " + std::to_string(int(split));
            run(p, c.steps, split, name);
            if (HasFatalFailure())
                return;
            if (c.discards && split == Split::Whole) {
                EXPECT_GT(p.fast.discardedLines() + (c.scrollback == 0 ? 1 : 0), 0u) << name;
            }
            EXPECT_EQ(p.plain.discardedLines(), 0u);
        }
    }
}

// Generated output: mostly the kind of lines the shortcut takes, mixed with every
// sequence that stops it, split at random points, with resizes in between.
std::string generated(std::mt19937& rng, size_t tokens) {
    const auto below = [&](int n) { return int(rng() % uint32_t(n)); };
    static const std::vector<std::string> rare = {
        "\x1b[H", "\x1b[5;2H", "\x1b[2J", "\x1b[J", "\x1b[1J", "\x1b[3J", "\x1b" "c", "\x1bM", "\x1b" "D",
        "\x1b" "E", "\x1b[2;4r", "\x1b[r", "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l",
        "\x1b[?1047l", "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b" "7", "\x1b" "8", "\x1b[s", "\x1b[u",
        "\x1b[2L", "\x1b[M", "\x1b[2S", "\x1b[T", "\x1b[3A", "\x1b[2B", "\x1b[E", "\x1b[F", "\x1b[4d",
        "\x1b#8", "\x1b[!p", "\x1b[?5h", "\x1b[?5l", "\x1b[4h", "\x1b[4l", "\x1b[20h", "\x1b[20l",
        "\x1b[6n", "\x1b[c", "\x1bP1$qm\x1b\\", "\x1b_apc\x1b\\", "\x1b[?2026h", "\x1b[?2026l", "\x1b[5b",
        "\x1b[?25l", "\x1b[?25h", "\x1b[3 q", "\x1b[?1000h", "\x1b[?1000l", "\x18", "\x1a", "\x1b[?3h",
        "\x1b[?40h", "\x1b[3g", "\x1bH", "\x1b[Z", "\x1b[I",
    };
    static const std::vector<std::string> common = {
        "\r\n", "\r\n", "\r\n", "\n", "\r", "\b", "\t", "\x07", "\v", "\f", "\x1b[m", "\x1b[1;31m", "\x1b[38;5;200m",
        "\x1b[48:2::1:2:3m", "\x1b[4:3m", "\x1b[7m", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[3D", "\x1b[2C",
        "\x1b[5G", "\x1b[2X", "\x1b[P", "\x1b[2@", "\x1b]0;t\x07", "\x1b]2;title\x1b\\", "\x1b]8;;http://x/\x07",
        "\x1b]8;;\x07", "\x1b]10;?\x07", "\x1b(0", "\x1b(B", "\x0e", "\x0f", "\x1b=", "\x1b>",
        "\xe4\xb8\xad", "e\xcc\x81", "\xcc\x88", "\xf0\x9f\x98\x80", "\xc3\xa9", "\xe4\xb8", "\xff", "\xc2\x9b",
        "\x1b", "\x1b[", "\x1b]",
    };
    std::string out;
    for (size_t t = 0; t < tokens; ++t) {
        const int k = below(100);
        if (k < 45) {
            out.append(size_t(1 + below(12)), char('a' + below(26)));
        } else if (k < 97) {
            out += common[size_t(below(int(common.size())))];
        } else {
            out += rare[size_t(below(int(rare.size())))];
        }
    }
    return out;
}

TEST(DiscardedLines, GeneratedOutputEndsAsPlainParsingEnds) {
    std::mt19937 rng(20261216);
    uint64_t discarded = 0;
    for (int round = 0; round < 150; ++round) {
        const int cols = 1 + int(rng() % 14);
        const int rows = 1 + int(rng() % 7);
        const size_t scrollback = rng() % 25;
        Pair p(cols, rows, scrollback);
        std::vector<Step> steps;
        for (int s = 0; s < 6; ++s) {
            if (rng() % 4 == 0)
                steps.emplace_back(Resize{1 + int(rng() % 14), 1 + int(rng() % 7)});
            steps.emplace_back(generated(rng, 200 + rng() % 1500));
        }
        const auto split = Split(rng() % 6);
        run(p, steps, split,
            "round " + std::to_string(round) + " (" + std::to_string(cols) + "x" + std::to_string(rows) + ", " +
                std::to_string(scrollback) + " lines kept, split " + std::to_string(int(split)) + ")");
        if (HasFatalFailure())
            return;
        discarded += p.fast.discardedLines();
    }
    EXPECT_GT(discarded, 1000u); // the shortcut was taken, often
}

} // namespace
