#include "terminal/screen.h"

#include "terminal/char_width.h"
#include "terminal/reflow.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace velmor::terminal {

namespace {

constexpr size_t kMaxMarksPerCell = 16;

// Rows are written a cell at a time as its two 64-bit words; the character sits in the
// first at kChShift.
using Words = std::array<uint64_t, 2>;
static_assert(sizeof(Cell) == sizeof(Words) && std::is_trivially_copyable_v<Cell>);
constexpr int kChShift = std::bit_cast<Words>(Cell{1, Color(), Color(), 0, 0})[0] == 1 ? 0 : 32;

// DEC special graphics for 0x60..0x7E.
constexpr char32_t kDecGraphics[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

} // namespace

Screen::Screen(int cols, int rows, size_t scrollbackLines)
    : _cols(std::clamp(cols, 1, kMaxDimension)), _rows(std::clamp(rows, 1, kMaxDimension)),
      _scrollback(scrollbackLines), _main(_cols, _rows), _altGrid(_cols, _rows), _active(&_main) {
    _scrollBottom = _rows - 1;
    _tabs.assign(size_t(_cols), 0);
    resetTabs();
}

// ---- Buffers ---------------------------------------------------------------------

void Screen::lineAt(int line, Row& out) const {
    if (line >= 0 && line < _rows) {
        out = _active->row(line);
        return;
    }
    const int idx = historySize() + line;
    if (line < 0 && idx >= 0) {
        _scrollback.restore(size_t(idx), out, _cols);
        return;
    }
    out.cells.assign(size_t(_cols), Cell{});
    out.combining.clear();
    out.wrapped = false;
}

bool Screen::lineAtAbsolute(int64_t abs, Row& out) const {
    const int64_t line = abs - firstVisibleAbsolute();
    if (line < -historySize() || line >= _rows)
        return false;
    lineAt(int(line), out);
    return true;
}

void Screen::switchTo(bool alt, bool clear) {
    if (alt != _alt) {
        _alt = alt;
        _active = alt ? &_altGrid : &_main;
        _active->markAllDirty();
    }
    if (alt && clear)
        clearAlternate();
    clampCursor();
}

void Screen::clearAlternate() {
    for (int y = 0; y < _rows; ++y)
        _altGrid.clearRow(y, blank());
}

// ---- Printing --------------------------------------------------------------------

void Screen::wrapIfPending() {
    if (!_cursor.pendingWrap)
        return;
    _cursor.pendingWrap = false;
    if (!_autowrap)
        return;
    _active->row(_cursor.y).wrapped = true;
    lineFeed();
    _cursor.x = 0;
}

void Screen::printAscii(const char* text, size_t length) {
    if (_insert) {
        for (size_t i = 0; i < length; ++i)
            printChar(char32_t(uint8_t(text[i])));
        return;
    }
    if (_cursor.graphics[_cursor.gl]) {
        // Line drawing: the characters become others of one cell each.
        char32_t wide[256];
        while (length) {
            const size_t n = std::min(length, std::size(wide));
            for (size_t i = 0; i < n; ++i)
                wide[i] = char32_t(uint8_t(text[i]));
            print(wide, n);
            text += n;
            length -= n;
        }
        return;
    }
    Grid& g = *_active;
    const Style& pen = _cursor.pen;
    const auto proto = std::bit_cast<Words>(Cell{0, pen.fg, pen.bg, pen.flags, pen.link});
    const uint64_t proto0 = proto[0], proto1 = proto[1];
    while (length) {
        wrapIfPending();
        const int x = _cursor.x, y = _cursor.y;
        const int n = int(std::min<size_t>(length, size_t(_cols - x)));
        const bool keep = !discardedRow();
        Row& r = g.row(y);
        if (keep) {
            const Cell* cells = r.cells.data();
            if ((x > 0 && (cells[x].flags & attr::WideTrail)) ||
                (x + n < _cols && (cells[x + n].flags & attr::WideTrail)))
                g.splitWide(y, x, x + n);
            if (!r.combining.empty())
                r.clearMarksFrom(x, x + n);
            // Each cell is the pen's two words with the byte put in: two stores a cell.
            char* c = reinterpret_cast<char*>(r.cells.data() + x);
            for (int i = 0; i < n; ++i, c += sizeof(Cell)) {
                const uint64_t first = proto0 | uint64_t(uint8_t(text[i])) << kChShift;
                std::memcpy(c, &first, sizeof first);
                std::memcpy(c + sizeof first, &proto1, sizeof proto1);
            }
            g.markDirty(y);
        }
        text += n;
        length -= size_t(n);
        if (x + n >= _cols) {
            _cursor.x = _cols - 1;
            _cursor.pendingWrap = _autowrap;
            if (!_autowrap && length) {
                // Without autowrap the rest overwrites the last column; only the last stays.
                if (keep)
                    r.cells[size_t(_cols - 1)].ch = char32_t(uint8_t(text[length - 1]));
                text += length;
                length = 0;
            }
        } else {
            _cursor.x = x + n;
        }
        _lastPrinted = char32_t(uint8_t(text[-1]));
    }
}

void Screen::print(const char32_t* text, size_t length) {
    const uint8_t* const bmp = bmpWidths();
    size_t i = 0;
    while (i < length) {
        // A stretch of characters one or two cells wide that fits on the cursor's row is
        // written in one pass, as printChar() would write them one by one. Wrapping,
        // insert mode, combining marks and a wide character that meets the edge take
        // printChar(), one character at a time.
        if (_cursor.pendingWrap || _insert || _cols < 2) {
            printChar(text[i++]);
            continue;
        }
        const int cols = _cols; // a local: the cell stores below could alias a member
        const int y = _cursor.y, start = _cursor.x;
        const bool keep = !discardedRow();
        const bool graphics = _cursor.graphics[_cursor.gl];
        Row& r = _active->row(y);
        Cell* cells = r.cells.data();
        // A wide character whose right half is overwritten loses its left half too.
        const bool cutsWide = start > 0 && (cells[start].flags & attr::WideTrail);
        // Cells are written as two words each (see printAscii): the pen's with the
        // character put in, and the same with the wide flags for the two halves.
        const Style& pen = _cursor.pen;
        const auto narrow = std::bit_cast<Words>(Cell{0, pen.fg, pen.bg, pen.flags, pen.link});
        const uint64_t lead1 =
            std::bit_cast<Words>(Cell{0, pen.fg, pen.bg, uint16_t(pen.flags | attr::WideLead), pen.link})[1];
        const uint64_t trail1 =
            std::bit_cast<Words>(Cell{0, pen.fg, pen.bg, uint16_t(pen.flags | attr::WideTrail), pen.link})[1];
        int x = start;
        size_t j = i;
        char32_t last = 0;
        // The loop exists twice, with and without line drawing, to keep the test out.
        const auto run = [&]<bool kGraphics>() {
            while (j < length) {
                char32_t cp = text[j];
                if (kGraphics && cp >= 0x60 && cp <= 0x7E)
                    cp = kDecGraphics[cp - 0x60];
                const int w = cp < 0x300 ? 1 : cp < 0x10000 ? bmp[cp] : charWidth(cp);
                if (w == 0 || x + w > cols)
                    break;
                if (keep) {
                    char* c = reinterpret_cast<char*>(cells + x);
                    const uint64_t first = narrow[0] | uint64_t(cp) << kChShift;
                    const uint64_t second = w == 1 ? narrow[1] : lead1;
                    std::memcpy(c, &first, sizeof first);
                    std::memcpy(c + sizeof first, &second, sizeof second);
                    if (w == 2) {
                        std::memcpy(c + sizeof(Cell), &narrow[0], sizeof first);
                        std::memcpy(c + sizeof(Cell) + sizeof first, &trail1, sizeof second);
                    }
                }
                x += w;
                last = cp;
                ++j;
                if (x == cols)
                    break;
            }
        };
        if (graphics)
            run.template operator()<true>();
        else
            run.template operator()<false>();
        if (j == i) {
            printChar(text[i++]);
            continue;
        }
        if (keep) {
            if (cutsWide) {
                cells[start - 1].ch = 0;
                cells[start - 1].flags &= uint16_t(~(attr::WideLead | attr::HasCombining));
            }
            if (x < _cols && (cells[x].flags & attr::WideTrail)) {
                cells[x].flags &= uint16_t(~attr::WideTrail);
                cells[x].ch = 0;
            }
            if (!r.combining.empty())
                r.clearMarksFrom(start, x);
            _active->markDirty(y);
        }
        _lastPrinted = last;
        if (x == _cols) {
            _cursor.x = _cols - 1;
            _cursor.pendingWrap = _autowrap;
        } else {
            _cursor.x = x;
        }
        i = j;
    }
}

void Screen::repeatLast(int n) {
    if (!_lastPrinted)
        return;
    n = std::min(n, _cols * _rows);
    for (int i = 0; i < n; ++i)
        printChar(_lastPrinted);
}

void Screen::attachMark(char32_t mark) {
    int x = _cursor.x;
    if (!_cursor.pendingWrap) {
        if (x == 0) {
            // Nothing to join: show the mark on a cell of its own.
            return;
        }
        --x;
    }
    if (discardedRow())
        return;
    Row& r = _active->row(_cursor.y);
    if ((r.cells[size_t(x)].flags & attr::WideTrail) && x > 0)
        --x;
    Cell& base = r.cells[size_t(x)];
    base.flags |= attr::HasCombining;
    for (auto& [col, marks] : r.combining)
        if (col == x) {
            if (marks.size() < kMaxMarksPerCell)
                marks.push_back(mark);
            _active->markDirty(_cursor.y);
            return;
        }
    r.combining.push_back({uint16_t(x), std::u32string(1, mark)});
    _active->markDirty(_cursor.y);
}

void Screen::printChar(char32_t cp) {
    if (cp >= 0x60 && cp <= 0x7E && _cursor.graphics[_cursor.gl])
        cp = kDecGraphics[cp - 0x60];
    int w = cp < 0x300 ? 1 : charWidth(cp);
    if (w == 0) {
        if (_cursor.x > 0 || _cursor.pendingWrap) {
            attachMark(cp);
            return;
        }
        w = 1;
    }
    if (w == 2 && _cols < 2)
        w = 1;
    wrapIfPending();
    if (w == 2 && _cursor.x == _cols - 1) {
        if (_autowrap) {
            if (!discardedRow()) {
                _active->erase(_cursor.y, _cursor.x, _cols, blank());
                _active->row(_cursor.y).wrapped = true;
            }
            lineFeed();
            _cursor.x = 0;
        } else {
            _cursor.x = _cols - 2;
        }
    }
    const int x = _cursor.x, y = _cursor.y;
    if (!discardedRow()) {
        Grid& g = *_active;
        if (_insert)
            g.insertCells(y, x, w, blank());
        g.splitWide(y, x, x + w);
        Row& r = g.row(y);
        if (!r.combining.empty())
            r.clearMarksFrom(x, x + w);
        const Style& pen = _cursor.pen;
        r.cells[size_t(x)] =
            Cell{cp, pen.fg, pen.bg, uint16_t(pen.flags | (w == 2 ? attr::WideLead : 0)), pen.link};
        if (w == 2)
            r.cells[size_t(x + 1)] = Cell{0, pen.fg, pen.bg, uint16_t(pen.flags | attr::WideTrail), pen.link};
        g.markDirty(y);
    }
    _lastPrinted = cp;
    if (x + w >= _cols) {
        _cursor.x = _cols - 1;
        _cursor.pendingWrap = _autowrap;
    } else {
        _cursor.x = x + w;
    }
}

// ---- Lines and scrolling ---------------------------------------------------------

void Screen::lineFeed() {
    _cursor.pendingWrap = false;
    if (_cursor.y == _scrollBottom) {
        if (_feedsAhead > 0 && !_alt && fullRegion()) {
            // At least _feedsAhead more scrolls of the main screen follow, each storing
            // one line: the row stored now is dropped after `capacity` of them, the new
            // bottom row after `rows + capacity`.
            const size_t capacity = _scrollback.capacity();
            const bool leavingDropped = _feedsAhead >= capacity;
            _bottomDiscarded = _feedsAhead >= capacity + size_t(_rows);
            _main.scrollUpDiscarding(blank(), _scrollback, leavingDropped, _bottomDiscarded);
            _discardedLines += leavingDropped && capacity > 0 ? 1 : 0;
            return;
        }
        _bottomDiscarded = false;
        _active->scrollUp(_scrollTop, _scrollBottom, 1, blank(), _alt ? nullptr : &_scrollback);
    } else if (_cursor.y < _rows - 1) {
        ++_cursor.y;
    }
}

void Screen::feedLine() {
    if (_feedsAhead > 0)
        --_feedsAhead; // this one is under way
    lineFeed();
}

void Screen::beginDiscarding(size_t feeds) {
    _feedsAhead = feeds;
    _bottomDiscarded = !_alt && fullRegion() && _cursor.y == _rows - 1 &&
                       _feedsAhead >= _scrollback.capacity() + size_t(_rows);
}

void Screen::reverseIndex() {
    _cursor.pendingWrap = false;
    if (_cursor.y == _scrollTop)
        _active->scrollDown(_scrollTop, _scrollBottom, 1, blank());
    else if (_cursor.y > 0)
        --_cursor.y;
}

void Screen::setScrollRegion(int top, int bottom) {
    _scrollTop = top;
    _scrollBottom = bottom;
}

void Screen::scrollUp(int n) {
    _active->scrollUp(_scrollTop, _scrollBottom, n, blank(), _alt ? nullptr : &_scrollback);
}

void Screen::scrollDown(int n) {
    _active->scrollDown(_scrollTop, _scrollBottom, n, blank());
}

void Screen::insertLines(int n) {
    if (_cursor.y < _scrollTop || _cursor.y > _scrollBottom)
        return;
    _active->scrollDown(_cursor.y, _scrollBottom, n, blank());
    carriageReturn();
}

void Screen::deleteLines(int n) {
    if (_cursor.y < _scrollTop || _cursor.y > _scrollBottom)
        return;
    _active->scrollUp(_cursor.y, _scrollBottom, n, blank(), nullptr);
    carriageReturn();
}

void Screen::insertBlanks(int n) {
    _cursor.pendingWrap = false;
    _active->insertCells(_cursor.y, _cursor.x, n, blank());
}

void Screen::deleteChars(int n) {
    _cursor.pendingWrap = false;
    _active->deleteCells(_cursor.y, _cursor.x, n, blank());
}

void Screen::eraseChars(int n) {
    _cursor.pendingWrap = false;
    _active->erase(_cursor.y, _cursor.x, _cursor.x + n, blank());
}

// Erasing leaves the cursor where it is but cancels a pending wrap, so text printed
// after erasing from the last column overwrites that column instead of wrapping.
void Screen::eraseDisplay(int how) {
    Grid& g = *_active;
    const Cell b = blank();
    _cursor.pendingWrap = false;
    switch (how) {
    case 0:
        g.erase(_cursor.y, _cursor.x, _cols, b);
        g.row(_cursor.y).wrapped = false;
        for (int y = _cursor.y + 1; y < _rows; ++y)
            g.clearRow(y, b);
        break;
    case 1:
        for (int y = 0; y < _cursor.y; ++y)
            g.clearRow(y, b);
        g.erase(_cursor.y, 0, _cursor.x + 1, b);
        break;
    case 2:
        for (int y = 0; y < _rows; ++y)
            g.clearRow(y, b);
        break;
    case 3:
        if (!_alt)
            _scrollback.clear();
        g.markAllDirty();
        break;
    default:
        break;
    }
}

void Screen::eraseLine(int how) {
    Grid& g = *_active;
    _cursor.pendingWrap = false;
    switch (how) {
    case 0:
        g.erase(_cursor.y, _cursor.x, _cols, blank());
        g.row(_cursor.y).wrapped = false;
        break;
    case 1:
        g.erase(_cursor.y, 0, _cursor.x + 1, blank());
        break;
    case 2:
        g.erase(_cursor.y, 0, _cols, blank());
        g.row(_cursor.y).wrapped = false;
        break;
    default:
        break;
    }
}

void Screen::alignmentTest() {
    _scrollTop = 0, _scrollBottom = _rows - 1;
    for (int y = 0; y < _rows; ++y) {
        _active->clearRow(y, Cell{});
        for (Cell& c : _active->row(y).cells)
            c.ch = 'E';
    }
    moveTo(0, 0);
}

// ---- Cursor ----------------------------------------------------------------------

void Screen::moveTo(int x, int y) {
    if (_cursor.origin)
        y = std::clamp(y + _scrollTop, _scrollTop, _scrollBottom);
    else
        y = std::clamp(y, 0, _rows - 1);
    _cursor.x = std::clamp(x, 0, _cols - 1);
    _cursor.y = y;
    _cursor.pendingWrap = false;
}

void Screen::setColumn(int x) {
    _cursor.x = std::clamp(x, 0, _cols - 1);
    _cursor.pendingWrap = false;
}

void Screen::cursorUp(int n) {
    const int top = _cursor.y >= _scrollTop ? _scrollTop : 0;
    _cursor.y = std::max(_cursor.y - n, top);
    _cursor.pendingWrap = false;
}

void Screen::cursorDown(int n) {
    const int bottom = _cursor.y <= _scrollBottom ? _scrollBottom : _rows - 1;
    _cursor.y = std::min(_cursor.y + n, bottom);
    _cursor.pendingWrap = false;
}

void Screen::cursorForward(int n) {
    _cursor.x = std::min(_cursor.x + n, _cols - 1);
    _cursor.pendingWrap = false;
}

void Screen::cursorBackward(int n) {
    _cursor.x = std::max(_cursor.x - n, 0);
    _cursor.pendingWrap = false;
}

void Screen::backspace() {
    _cursor.pendingWrap = false;
    if (_cursor.x > 0)
        --_cursor.x;
}

void Screen::clampCursor() {
    _cursor.x = std::clamp(_cursor.x, 0, _cols - 1);
    _cursor.y = std::clamp(_cursor.y, 0, _rows - 1);
    _cursor.pendingWrap = false;
}

void Screen::saveCursor() {
    (_alt ? _savedAlt : _savedMain) = _cursor;
}

void Screen::restoreCursor() {
    _cursor = _alt ? _savedAlt : _savedMain;
    const bool pendingWrap = _cursor.pendingWrap;
    clampCursor();
    // A cursor saved after printing in the last column still wraps on the next character.
    _cursor.pendingWrap = pendingWrap && _cursor.x == _cols - 1;
}

void Screen::setAutowrap(bool on) {
    _autowrap = on;
    if (!on)
        _cursor.pendingWrap = false;
}

// ---- Tabs ------------------------------------------------------------------------

void Screen::tab(int n) {
    for (; n > 0; --n) {
        _cursor.pendingWrap = false;
        int x = _cursor.x + 1;
        while (x < _cols - 1 && !_tabs[size_t(x)])
            ++x;
        _cursor.x = std::min(x, _cols - 1);
    }
}

void Screen::backTab(int n) {
    _cursor.pendingWrap = false;
    for (; n > 0 && _cursor.x > 0; --n) {
        --_cursor.x;
        while (_cursor.x > 0 && !_tabs[size_t(_cursor.x)])
            --_cursor.x;
    }
}

void Screen::clearAllTabStops() {
    std::fill(_tabs.begin(), _tabs.end(), 0);
}

void Screen::resetTabs() {
    for (int x = 0; x < _cols; ++x)
        _tabs[size_t(x)] = (x % 8 == 0) ? 1 : 0;
}

// ---- Resets ----------------------------------------------------------------------

void Screen::softReset() {
    _cursor.origin = false;
    _autowrap = true;
    _insert = false;
    _scrollTop = 0, _scrollBottom = _rows - 1;
    _cursor.pen = Style{};
    _cursor.graphics = {};
    _cursor.gl = 0;
    _savedMain = _savedAlt = Cursor{};
    _active->markDirty(_cursor.y);
}

void Screen::fullReset() {
    if (_alt)
        switchTo(false, false);
    _cursor = Cursor{};
    _savedMain = _savedAlt = Cursor{};
    _autowrap = true;
    _insert = false;
    _scrollTop = 0, _scrollBottom = _rows - 1;
    resetTabs();
    for (int y = 0; y < _rows; ++y) {
        _main.clearRow(y, Cell{});
        _altGrid.clearRow(y, Cell{});
    }
    _main.markAllDirty();
}

// ---- Damage ----------------------------------------------------------------------

bool Screen::takeDamage(std::vector<uint8_t>& rows) {
    rows.assign(size_t(_rows), 0);
    bool any = false;
    for (int y = 0; y < _rows; ++y)
        if (_active->isDirty(y))
            rows[size_t(y)] = 1, any = true;
    _active->clearDirty();
    return any;
}

// ---- Size ------------------------------------------------------------------------

void Screen::resize(int cols, int rows) {
    cols = std::clamp(cols, 1, kMaxDimension);
    rows = std::clamp(rows, 1, kMaxDimension);
    if (cols == _cols && rows == _rows)
        return;
    Cursor& mainCursor = _alt ? _savedMain : _cursor;
    reflowMain(_main, _scrollback, _cols, _rows, cols, rows, mainCursor.x, mainCursor.y);
    mainCursor.pendingWrap = false;
    _altGrid.resize(cols, rows);
    _cols = cols, _rows = rows;
    _tabs.resize(size_t(cols), 0);
    resetTabs();
    _scrollTop = 0, _scrollBottom = rows - 1;
    auto clamp = [&](Cursor& c) {
        c.x = std::clamp(c.x, 0, cols - 1);
        c.y = std::clamp(c.y, 0, rows - 1);
        c.pendingWrap = false;
    };
    clamp(_cursor);
    clamp(_savedMain);
    clamp(_savedAlt);
    _active->markAllDirty();
}

} // namespace velmor::terminal
