#include "terminal/scrollback.h"

#include "terminal/char_width.h"
#include "terminal/utf8.h"

#include <cstring>

namespace velmor::terminal {

namespace {

struct Run {
    uint16_t col;
    uint16_t flags;
    uint16_t link;
    uint16_t reserved;
    uint32_t fg;
    uint32_t bg;
};
static_assert(sizeof(Run) == 16);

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
    Style current{};

    // Trailing default blanks (Cell{}, all zero bits) are dropped. A cell is read as two
    // words: ch and fg, then bg, flags and link (all zero in the default style).
    static_assert(sizeof(Cell) == 2 * sizeof(uint64_t));
    const auto word = [cells](int i, size_t k) {
        uint64_t w;
        std::memcpy(&w, reinterpret_cast<const char*>(cells + i) + k * sizeof w, sizeof w);
        return w;
    };
    int n = int(row.cells.size());
    while (n > 0 && (word(n - 1, 0) | word(n - 1, 1)) == 0)
        --n;

    // The common case in one pass: unstyled ASCII, copied as it goes.
    _scratch.resize(size_t(n));
    char* text = _scratch.data();
    bool plainAscii = true;
    for (int i = 0; i < n; ++i) {
        const Cell& c = cells[i];
        if (word(i, 1) || c.fg.bits() || c.ch >= 0x80) {
            plainAscii = false;
            break;
        }
        text[i] = c.ch ? char(c.ch) : ' ';
    }
    if (plainAscii) {
        d.assign(_scratch, 0, size_t(n));
    } else {
        d.clear();
        for (int i = 0; i < n; ++i) {
            const Style s = cells[i].style();
            if (!(s == current)) {
                const Run r{uint16_t(i), s.flags, s.link, 0, s.fg.bits(), s.bg.bits()};
                d.append(reinterpret_cast<const char*>(&r), sizeof r);
                ++runs;
                current = s;
            }
        }
        size_t marks = 0;
        for (const auto& m : row.combining)
            marks += m.second.size();
        size_t used = d.size();
        d.resize(used + (size_t(n) + marks) * 4);
        char* out = d.data();
        for (int i = 0; i < n; ++i) {
            const Cell& c = cells[i];
            if (c.flags & attr::WideTrail)
                continue;
            used += size_t(encodeUtf8(out + used, c.ch ? c.ch : U' '));
            if (c.flags & attr::HasCombining)
                if (const std::u32string* m = row.marksAt(i))
                    for (char32_t mark : *m)
                        used += size_t(encodeUtf8(out + used, mark));
        }
        d.resize(used);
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
