#include "terminal/scrollback.h"

#include "terminal/char_width.h"
#include "terminal/utf8.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace velmor::terminal {

namespace {

// Decodes one character of our own (valid) UTF-8.
inline char32_t nextChar(const unsigned char*& p) {
    const unsigned char b = *p++;
    if (b < 0x80)
        return b;
    if (b < 0xE0) {
        const char32_t c = ((b & 0x1F) << 6) | (p[0] & 0x3F);
        p += 1;
        return c;
    }
    if (b < 0xF0) {
        const char32_t c = ((b & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F);
        p += 2;
        return c;
    }
    const char32_t c = ((b & 0x07) << 18) | ((p[0] & 0x3F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    p += 3;
    return c;
}

} // namespace

Scrollback::Line& Scrollback::append() {
    ++_pushed;
    if (_lines.size() < _capacity) {
        ++_count;
        return _lines.emplace_back();
    }
    // Ring indices wrap by a comparison: a division per stored line shows in floods.
    if (_count < _capacity) {
        size_t i = _head + _count++;
        if (i >= _lines.size())
            i -= _lines.size();
        return _lines[i];
    }
    Line& oldest = _lines[_head];
    if (++_head == _lines.size())
        _head = 0;
    return oldest;
}

void Scrollback::moveLineTo(size_t i, Scrollback& dest) {
    if (dest._capacity == 0)
        return;
    Line& from = _lines[(_head + i) % _lines.size()];
    Line& to = dest.append();
    to.data = std::move(from.data);
    to.runs = from.runs;
    to.cells = from.cells;
    to.wrapped = from.wrapped;
    from.runs = from.cells = 0;
}

void Scrollback::pushDropped() {
    if (_capacity == 0)
        return;
    Line& line = append();
    line.data.clear();
    line.runs = 0;
    line.cells = 0;
    line.wrapped = false;
}

int Scrollback::push(const Row& row) {
    if (_capacity == 0)
        return int(row.cells.size());
    Line* line = &append();

    const Cell* cells = row.cells.data();
    std::string& d = line->data;
    uint16_t runs = 0;

    // A cell is read as two words: ch and fg, then bg, flags and link. The masks pick
    // fields out of them whatever the byte order.
    static_assert(sizeof(Cell) == 2 * sizeof(uint64_t) && std::is_trivially_copyable_v<Cell>);
    using Words = std::array<uint64_t, 2>;
    constexpr uint64_t kAscii = std::bit_cast<Words>(Cell{0x7F, Color(), Color(), 0, 0})[0];
    constexpr uint64_t kFg = std::bit_cast<Words>(Cell{0, Color::fromBits(~0u), Color(), 0, 0})[0];
    constexpr uint64_t kLayout = std::bit_cast<Words>(Cell{0, Color(), Color(), attr::LayoutMask, 0})[1];
    const auto word = [cells](int i, size_t k) {
        uint64_t w;
        std::memcpy(&w, reinterpret_cast<const char*>(cells + i) + k * sizeof w, sizeof w);
        return w;
    };

    // Trailing default blanks (Cell{}, all zero bits) are dropped.
    int n = int(row.cells.size());
    while (n >= 4 && (word(n - 1, 0) | word(n - 1, 1) | word(n - 2, 0) | word(n - 2, 1) | word(n - 3, 0) |
                      word(n - 3, 1) | word(n - 4, 0) | word(n - 4, 1)) == 0)
        n -= 4;
    while (n > 0 && (word(n - 1, 0) | word(n - 1, 1)) == 0)
        --n;

    // Which of the cases below apply: masks distribute over OR, so one pass that ORs
    // all cells together (a loop without exits, over whole vectors) tells them all.
    uint64_t all0 = 0, all1 = 0;
    int k = 0;
    for (; k + 1 < n; k += 2)
        all0 |= word(k, 0) | word(k + 1, 0), all1 |= word(k, 1) | word(k + 1, 1);
    if (k < n)
        all0 |= word(k, 0), all1 |= word(k, 1);
    const bool styled = ((all0 & kFg) | (all1 & ~kLayout)) != 0;
    const bool notAscii = ((all0 & ~kFg & ~kAscii) | (all1 & kLayout)) != 0;
    // A run starts at each cell whose style differs from the one before; the line starts
    // in the default style.
    if (_runs.size() < size_t(n))
        _runs.resize(size_t(n));
    Run* const runOut = _runs.data();
    uint64_t styleFg = 0, styleRest = 0;
    const auto runAt = [&](int i) {
        const uint64_t w0 = word(i, 0) & kFg, w1 = word(i, 1) & ~kLayout;
        if (w0 != styleFg || w1 != styleRest) {
            styleFg = w0, styleRest = w1;
            const Cell& c = cells[i];
            runOut[runs++] =
                Run{uint16_t(i), uint16_t(c.flags & ~attr::LayoutMask), c.link, 0, c.fg.bits(), c.bg.bits()};
        }
    };
    if (styled && !notAscii) {
        // Coloured ASCII: the runs and the text in one pass.
        _scratch.resize(size_t(n));
        char* const text = _scratch.data();
        for (int i = 0; i < n; ++i) {
            runAt(i);
            const auto ch = char(cells[i].ch);
            text[i] = ch ? ch : ' ';
        }
        const size_t runBytes = size_t(runs) * sizeof(Run);
        d.resize(runBytes + size_t(n));
        std::memcpy(d.data(), runOut, runBytes);
        std::memcpy(d.data() + runBytes, text, size_t(n));
    } else if (!notAscii) {
        // Plain ASCII: one byte a cell, no runs.
        d.resize(size_t(n));
        char* text = d.data();
        for (int i = 0; i < n; ++i) {
            const auto ch = char(cells[i].ch);
            text[i] = ch ? ch : ' ';
        }
    } else {
        // Wide characters once, combining marks after their base. The text goes through
        // a char pointer, which may alias anything: what the loop keeps is in locals.
        if (styled)
            for (int i = 0; i < n; ++i)
                runAt(i);
        const size_t runBytes = size_t(runs) * sizeof(Run);
        size_t marks = 0;
        for (const auto& m : row.combining)
            marks += m.second.size();
        _scratch.resize((size_t(n) + marks) * 4 + 1);
        char* const out = _scratch.data();
        size_t used = 0;
        for (int i = 0; i < n; ++i) {
            const Cell& c = cells[i];
            if (c.flags & attr::WideTrail)
                continue;
            const char32_t ch = c.ch;
            if (ch < 0x80) {
                out[used++] = ch ? char(ch) : ' ';
            } else if (ch >= 0x800 && ch < 0x10000 && (ch < 0xD800 || ch > 0xDFFF)) {
                if constexpr (std::endian::native == std::endian::little) {
                    // One store of four bytes (the buffer has room for the spare one).
                    const uint32_t v =
                        (0xE0 | ch >> 12) | (0x80 | ((ch >> 6) & 0x3F)) << 8 | (0x80 | (ch & 0x3F)) << 16;
                    std::memcpy(out + used, &v, sizeof v);
                } else {
                    out[used] = char(0xE0 | (ch >> 12));
                    out[used + 1] = char(0x80 | ((ch >> 6) & 0x3F));
                    out[used + 2] = char(0x80 | (ch & 0x3F));
                }
                used += 3;
            } else {
                used += size_t(encodeUtf8(out + used, ch));
            }
            if (c.flags & attr::HasCombining)
                if (const std::u32string* m = row.marksAt(i))
                    for (char32_t mark : *m)
                        used += size_t(encodeUtf8(out + used, mark));
        }
        d.resize(runBytes + used);
        std::memcpy(d.data(), runOut, runBytes);
        std::memcpy(d.data() + runBytes, out, used);
    }
    if (d.capacity() > d.size() * 2 + 64)
        d.shrink_to_fit();
    line->runs = runs;
    line->cells = uint16_t(n);
    line->wrapped = row.wrapped;
    return n;
}

int Scrollback::lineLength(size_t i) const {
    return at(i).cells;
}
bool Scrollback::wrapped(size_t i) const {
    return at(i).wrapped;
}

void Scrollback::restore(size_t i, Row& out, int cols) const {
    const Line& line = at(i);
    out.cells.assign(size_t(cols), Cell{});
    out.combining.clear();
    out.wrapped = line.wrapped;
    const char* runBase = line.data.data();
    const auto* p = reinterpret_cast<const unsigned char*>(runBase) + size_t(line.runs) * sizeof(Run);
    const auto* end = reinterpret_cast<const unsigned char*>(runBase) + line.data.size();

    // Style runs are applied as the columns they start at are reached.
    Style style{};
    uint16_t nextRun = 0;
    Run run{};
    auto styleAt = [&](int col) {
        while (nextRun < line.runs) {
            std::memcpy(&run, runBase + size_t(nextRun) * sizeof(Run), sizeof(Run));
            if (run.col > col)
                break;
            style = Style{Color::fromBits(run.fg), Color::fromBits(run.bg), run.flags, run.link};
            ++nextRun;
        }
        return style;
    };
    int col = 0;
    while (p < end && col < cols) {
        const char32_t c = nextChar(p);
        const int w = c < 0x300 ? 1 : charWidth(c);
        if (w == 0 && col > 0) {
            // A combining mark: it belongs to the character before it.
            const int baseCol = (out.cells[size_t(col - 1)].flags & attr::WideTrail) ? col - 2 : col - 1;
            out.cells[size_t(baseCol)].flags |= attr::HasCombining;
            bool found = false;
            for (auto& [bc, marks] : out.combining)
                if (bc == baseCol)
                    marks.push_back(c), found = true;
            if (!found)
                out.combining.push_back({uint16_t(baseCol), std::u32string(1, c)});
            continue;
        }
        const Style s = styleAt(col);
        out.cells[size_t(col)] = Cell{c == U' ' ? 0 : c, s.fg, s.bg, s.flags, s.link};
        if (w == 2 && col + 1 < cols) {
            out.cells[size_t(col)].flags |= attr::WideLead;
            const Style t = styleAt(col + 1);
            out.cells[size_t(col + 1)] = Cell{0, t.fg, t.bg, uint16_t(t.flags | attr::WideTrail), t.link};
            col += 2;
        } else {
            ++col;
        }
    }
}

bool Scrollback::popNewest(Row& out, int cols) {
    if (_count == 0)
        return false;
    restore(_count - 1, out, cols);
    Line& line = _lines[(_head + _count - 1) % _lines.size()];
    line.data.clear();
    line.data.shrink_to_fit();
    --_count;
    --_pushed;
    return true;
}

void Scrollback::clear() {
    _lines.clear();
    _lines.shrink_to_fit();
    _head = 0;
    _count = 0;
}

size_t Scrollback::memoryBytes() const {
    size_t total = _lines.capacity() * sizeof(Line);
    for (const Line& l : _lines)
        if (l.data.capacity() > 15) // beyond the small-string buffer
            total += l.data.capacity() + 1;
    return total;
}

} // namespace velmor::terminal
