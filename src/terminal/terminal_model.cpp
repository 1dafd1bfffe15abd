#include "terminal/terminal_model.h"

#include "terminal/byte_scan.h"
#include "terminal/char_width.h"
#include "terminal/palette.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utf8proc.h>

namespace velmor::terminal {

namespace {

constexpr int kMaxDimension = 4096;
constexpr size_t kMaxMarksPerCell = 16;
constexpr size_t kMaxLinks = 65535;
constexpr size_t kMaxUriBytes = 8192;
constexpr size_t kMaxTitleBytes = 4096;

// DEC special graphics for 0x60..0x7E.
constexpr char32_t kDecGraphics[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

const std::array<uint32_t, 16> kThemeBase = {0x151E29, 0xFF7A90, 0x4FE3C1, 0xF6C177, 0x6EA8FF, 0xC4A7FF,
                                             0x79E6E6, 0xD9E4F2, 0x4A5B70, 0xFF9AAF, 0x7DF5D8, 0xFFD9A0,
                                             0x9CC4FF, 0xDCC7FF, 0xA5F2F2, 0xFFFFFF};

std::string rgbSpec(uint32_t c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", (c >> 16) & 0xFF, (c >> 16) & 0xFF,
                  (c >> 8) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c & 0xFF);
    return buf;
}

bool isWordChar(char32_t c) {
    if (c == 0)
        return false;
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./~:@%+#?=&").find(char(c)) != std::string_view::npos;
    }
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cat == UTF8PROC_CATEGORY_MN;
}

bool parseInt(std::string_view s, int& out) {
    if (s.empty() || s.size() > 6)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool isBlankRow(const Row& r) {
    const Cell blank{};
    return !r.wrapped &&
           std::all_of(r.cells.begin(), r.cells.end(), [&](const Cell& c) { return c == blank; });
}

// The leading part of some output (read from the ground state) in which every line
// feed, given the cursor on the bottom row of a full-screen region of the main screen,
// scrolls that screen: printing, C0 controls, CSI sequences that stay on the cursor's
// row (pen, erase in line, horizontal moves, inserting and deleting characters), OSC
// strings, character set designations and keypad modes. It ends before the first
// anything else and before a sequence cut off by the end; `feeds` counts the LF, VT
// and FF in it (each executed in the ground state, where the parser reads them too).
struct FeedRun {
    size_t end = 0;
    size_t feeds = 0;
};

FeedRun scanFeedRun(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    FeedRun run;
    size_t feeds = 0;
    size_t i = 0;
    while (i < n) {
        if (b[i] != 0x1B) {
            // Bytes of UTF-8 characters (malformed ones too) print or vanish; a control
            // byte after a cut character is read again in the ground state.
            const void* esc = std::memchr(b + i, 0x1B, n - i);
            const size_t end = esc ? size_t(static_cast<const unsigned char*>(esc) - b) : n;
            feeds += scan::countFeeds(b + i, end - i);
            i = end;
            run = {i, feeds};
            continue;
        }
        if (i + 1 >= n)
            break;
        const unsigned char k = b[i + 1];
        size_t j = i + 2;
        if (k == '[') {
            while (j < n && b[j] >= '0' && b[j] <= ';')
                ++j;
            if (j >= n)
                break;
            switch (b[j]) {
            case 'm':
            case 'K':
            case 'C':
            case 'D':
            case 'G':
            case '`':
            case 'X':
            case '@':
            case 'P':
                ++j;
                break;
            default:
                return run;
            }
        } else if (k == ']') {
            while (j < n && b[j] != 0x07 && b[j] != 0x1B && b[j] != 0x18 && b[j] != 0x1A)
                ++j;
            if (j >= n || (b[j] == 0x1B && j + 1 >= n))
                break;
            if (b[j] == 0x07)
                j += 1;
            else if (b[j] == 0x1B && b[j + 1] == '\\')
                j += 2;
            else
                return run;
        } else if (k == '(' || k == ')' || k == '*' || k == '+') {
            if (j >= n)
                break;
            if (b[j] < 0x30 || b[j] > 0x7E)
                return run;
            ++j;
        } else if (k != '=' && k != '>' && k != '\\') {
            return run;
        }
        i = j;
        run = {i, feeds};
    }
    return run;
}

// The length of what stopped a FeedRun at the start of `bytes` (not empty): an escape
// sequence, skipped roughly by its syntax, or anything else up to the next byte after
// which the parser may be back in the ground state. Only finds where the next run may
// start; TerminalModel::write() checks the parser's real state before relying on it.
size_t skipStop(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t j = 1;
    if (b[0] == 0x1B && n > 1) {
        const unsigned char k = b[1];
        j = 2;
        if (k == '[') {
            while (j < n && (b[j] < 0x40 || b[j] > 0x7E))
                ++j;
            return std::min(j + 1, n);
        }
        if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
            while (j < n && b[j] != 0x07 && !(b[j] == 0x1B && j + 1 < n && b[j + 1] == '\\'))
                ++j;
            return std::min(j + (j < n && b[j] == 0x1B ? 2 : 1), n);
        }
        while (j < n && b[j - 1] >= 0x20 && b[j - 1] <= 0x2F)
            ++j;
        return j;
    }
    while (j < n && b[j - 1] != 0x07 && b[j - 1] != 0x0A && b[j - 1] != 0x0B && b[j - 1] != 0x0C &&
           b[j] != 0x1B)
        ++j;
    return j;
}

} // namespace

TerminalModel::TerminalModel(int cols, int rows, size_t scrollbackLines)
    : _cols(std::clamp(cols, 1, kMaxDimension)), _rows(std::clamp(rows, 1, kMaxDimension)),
      _scrollback(scrollbackLines), _main(_cols, _rows), _altGrid(_cols, _rows), _active(&_main) {
    _scrollBottom = _rows - 1;
    _tabs.assign(size_t(_cols), 0);
    resetTabs(0);
    _palette = makePalette(kThemeBase);
}

TerminalModel::~TerminalModel() = default;

void TerminalModel::write(std::string_view bytes) {
    // Dropping a line takes more line feeds after it than the scroll-back holds lines.
    const size_t capacity = _scrollback.capacity();
    size_t pos = 0;
    while (_discardLines && bytes.size() - pos > capacity) {
        const FeedRun run = _parser.idle() ? scanFeedRun(bytes.substr(pos)) : FeedRun{};
        if (run.feeds > capacity) {
            _feedsAhead = run.feeds;
            _bottomDiscarded =
                !_alt && fullRegion() && _cursor.y == _rows - 1 && _feedsAhead >= capacity + size_t(_rows);
            _parser.feed(bytes.data() + pos, run.end);
            _feedsAhead = 0;
            _bottomDiscarded = false;
        } else {
            _parser.feed(bytes.data() + pos, run.end);
        }
        pos += run.end;
        if (pos == bytes.size())
            return;
        const size_t stop = skipStop(bytes.substr(pos));
        _parser.feed(bytes.data() + pos, stop);
        pos += stop;
    }
    _parser.feed(bytes.data() + pos, bytes.size() - pos);
}

size_t TerminalModel::write(std::string_view bytes, size_t maxBytes) {
    const size_t n = std::min(bytes.size(), maxBytes);
    write(bytes.substr(0, n));
    return n;
}

size_t TerminalModel::discardableLength(std::string_view bytes) const {
    // A stretch of `feeds` line feeds drops all but its last `kept` lines; one worth a
    // call of its own drops at least a fifth of them.
    const size_t kept = _scrollback.capacity() + size_t(_rows);
    const size_t needed = kept + kept / 4 + 1;
    if (!_discardLines || bytes.size() < needed || !_parser.idle())
        return 0;
    // Counting the line feeds alone first keeps the scan off output of long lines, and
    // a sample turns most of that down after its first 32 KiB.
    const auto feedsIn = [](std::string_view part) {
        return scan::countFeeds(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    };
    const size_t sample = std::min(bytes.size(), size_t(32) << 10);
    size_t feeds = feedsIn(bytes.substr(0, sample));
    if (2 * feeds * bytes.size() < needed * sample) // fewer than half the line feeds needed
        return 0;
    feeds += feedsIn(bytes.substr(sample));
    if (feeds < needed)
        return 0;
    size_t pos = 0;
    while (bytes.size() - pos >= needed) {
        const FeedRun run = scanFeedRun(bytes.substr(pos));
        if (run.feeds >= needed)
            return pos + run.end;
        pos += run.end;
        if (pos == bytes.size())
            break;
        pos += skipStop(bytes.substr(pos));
    }
    return 0;
}

void TerminalModel::writeLocal(std::string_view bytes) {
    _localParser.feed(bytes.data(), bytes.size());
    _localParser.reset();
}

void TerminalModel::reply(std::string bytes) {
    if (onOutput)
        onOutput(std::move(bytes));
}

// ---- Printing -------------------------------------------------------------------

void TerminalModel::wrapIfPending() {
    if (!_cursor.pendingWrap)
        return;
    _cursor.pendingWrap = false;
    if (!_modes.autowrap)
        return;
    _active->row(_cursor.y).wrapped = true;
    lineFeed();
    _cursor.x = 0;
}

void TerminalModel::printAscii(const char* text, size_t length) {
    if (_cursor.graphics[_cursor.gl] || _modes.insert) {
        for (size_t i = 0; i < length; ++i)
            printChar(char32_t(uint8_t(text[i])));
        return;
    }
    Grid& g = *_active;
    const Style& pen = _cursor.pen;
    Cell proto{0, pen.fg, pen.bg, pen.flags, pen.link};
    while (length) {
        wrapIfPending();
        const int x = _cursor.x, y = _cursor.y;
        const int n = int(std::min<size_t>(length, size_t(_cols - x)));
        const bool keep = !discardedRow();
        Row& r = g.row(y);
        if (keep) {
            g.splitWide(y, x, x + n);
            if (!r.combining.empty())
                r.clearMarksFrom(x, x + n);
            Cell* c = r.cells.data() + x;
            for (int i = 0; i < n; ++i) {
                proto.ch = char32_t(uint8_t(text[i]));
                c[i] = proto;
            }
            g.markDirty(y);
        }
        text += n;
        length -= size_t(n);
        if (x + n >= _cols) {
            _cursor.x = _cols - 1;
            _cursor.pendingWrap = _modes.autowrap;
            if (!_modes.autowrap && length) {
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

void TerminalModel::print(const char32_t* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        printChar(text[i]);
}

void TerminalModel::attachMark(char32_t mark) {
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

void TerminalModel::printChar(char32_t cp) {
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
        if (_modes.autowrap) {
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
        if (_modes.insert)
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
        _cursor.pendingWrap = _modes.autowrap;
    } else {
        _cursor.x = x + w;
    }
}

// ---- Cursor movement and scrolling -----------------------------------------------

void TerminalModel::lineFeed() {
    _cursor.pendingWrap = false;
    if (_cursor.y == _scrollBottom) {
        if (_feedsAhead > 0 && !_alt && fullRegion()) {
            // At least _feedsAhead more scrolls of the main screen follow in this write,
            // each storing one line: the row stored now is dropped after `capacity` of
            // them, the new bottom row after `rows + capacity`.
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

void TerminalModel::reverseIndex() {
    _cursor.pendingWrap = false;
    if (_cursor.y == _scrollTop)
        _active->scrollDown(_scrollTop, _scrollBottom, 1, blank());
    else if (_cursor.y > 0)
        --_cursor.y;
}

void TerminalModel::moveTo(int x, int y) {
    if (_cursor.origin)
        y = std::clamp(y + _scrollTop, _scrollTop, _scrollBottom);
    else
        y = std::clamp(y, 0, _rows - 1);
    _cursor.x = std::clamp(x, 0, _cols - 1);
    _cursor.y = y;
    _cursor.pendingWrap = false;
}

void TerminalModel::clampCursor() {
    _cursor.x = std::clamp(_cursor.x, 0, _cols - 1);
    _cursor.y = std::clamp(_cursor.y, 0, _rows - 1);
    _cursor.pendingWrap = false;
}

void TerminalModel::resetTabs(int from) {
    for (int x = std::max(from, 0); x < _cols; ++x)
        _tabs[size_t(x)] = (x % 8 == 0) ? 1 : 0;
}

// ---- Controls --------------------------------------------------------------------

void TerminalModel::execute(char32_t c) {
    switch (c) {
    case 0x07:
        if (onBell)
            onBell();
        break;
    case 0x08:
        _cursor.pendingWrap = false;
        if (_cursor.x > 0)
            --_cursor.x;
        break;
    case 0x09: {
        _cursor.pendingWrap = false;
        int x = _cursor.x + 1;
        while (x < _cols - 1 && !_tabs[size_t(x)])
            ++x;
        _cursor.x = std::min(x, _cols - 1);
        break;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
        if (_feedsAhead > 0)
            --_feedsAhead; // this one is under way
        lineFeed();
        if (_input.newLine)
            carriageReturn();
        break;
    case 0x0D:
        carriageReturn();
        break;
    case 0x0E:
        _cursor.gl = 1;
        break;
    case 0x0F:
        _cursor.gl = 0;
        break;
    default:
        break;
    }
}

void TerminalModel::escDispatch(std::string_view im, char final) {
    if (im.empty()) {
        switch (final) {
        case '7':
            saveCursor();
            break;
        case '8':
            restoreCursor();
            break;
        case 'D':
            lineFeed();
            break;
        case 'E':
            lineFeed();
            carriageReturn();
            break;
        case 'H':
            _tabs[size_t(_cursor.x)] = 1;
            break;
        case 'M':
            reverseIndex();
            break;
        case 'c':
            fullReset();
            break;
        case '=':
            _input.applicationKeypad = true;
            break;
        case '>':
            _input.applicationKeypad = false;
            break;
        default:
            break;
        }
        return;
    }
    if (im.size() == 1) {
        const char i = im[0];
        if (i == '#' && final == '8') { // DECALN
            _scrollTop = 0, _scrollBottom = _rows - 1;
            for (int y = 0; y < _rows; ++y) {
                _active->clearRow(y, Cell{});
                for (Cell& c : _active->row(y).cells)
                    c.ch = 'E';
            }
            moveTo(0, 0);
        } else if (i >= '(' && i <= '+') {
            _cursor.graphics[size_t(i - '(')] = (final == '0');
        }
    }
}

// ---- CSI -------------------------------------------------------------------------

void TerminalModel::csiDispatch(const CsiParams& p, char leader, std::string_view im, char final) {
    Cursor& c = _cursor;
    if (!im.empty()) {
        if (im == " " && final == 'q' && leader == 0) { // DECSCUSR
            const int s = p.get(0, 0);
            _cursorBlink = s == 0 || s == 1 || s == 3 || s == 5;
            _cursorShape = s <= 2 ? CursorShape::Block : s <= 4 ? CursorShape::Underline : CursorShape::Bar;
            _active->markDirty(c.y);
        } else if (im == "!" && final == 'p') {
            softReset();
        } else if (im == "$" && final == 'p' && (leader == 0 || leader == '?')) { // DECRQM
            const int mode = p.get(0, 0);
            const int state = modeState(mode, leader == '?');
            reply(std::string("\x1b[") + (leader == '?' ? "?" : "") + std::to_string(mode) + ';' +
                  std::to_string(state) + "$y");
        }
        return;
    }
    if (leader == '>') {
        if (final == 'c' && p.get(0, 0) == 0)
            reply("\x1b[>1;10;0c");
        return;
    }
    if (leader == '?') {
        switch (final) {
        case 'h':
        case 'l':
            for (int i = 0; i < std::max(p.size(), 1); ++i)
                setMode(p.get(i, 0), true, final == 'h');
            break;
        case 'J':
            eraseDisplay(p.get(0, 0));
            break;
        case 'K':
            eraseLine(p.get(0, 0));
            break;
        case 'n':
            if (p.get(0, 0) == 6) {
                const int row = c.y + 1 - (c.origin ? _scrollTop : 0);
                reply("\x1b[?" + std::to_string(row) + ';' + std::to_string(c.x + 1) + ";1R");
            }
            break;
        default:
            break;
        }
        return;
    }
    if (leader != 0)
        return;

    const int top = c.y >= _scrollTop ? _scrollTop : 0;
    const int bottom = c.y <= _scrollBottom ? _scrollBottom : _rows - 1;
    switch (final) {
    case '@':
        c.pendingWrap = false;
        _active->insertCells(c.y, c.x, p.count(0), blank());
        break;
    case 'A':
        c.y = std::max(c.y - p.count(0), top);
        c.pendingWrap = false;
        break;
    case 'B':
        c.y = std::min(c.y + p.count(0), bottom);
        c.pendingWrap = false;
        break;
    case 'C':
    case 'a':
        c.x = std::min(c.x + p.count(0), _cols - 1);
        c.pendingWrap = false;
        break;
    case 'D':
        c.x = std::max(c.x - p.count(0), 0);
        c.pendingWrap = false;
        break;
    case 'E':
        c.y = std::min(c.y + p.count(0), bottom);
        carriageReturn();
        break;
    case 'F':
        c.y = std::max(c.y - p.count(0), top);
        carriageReturn();
        break;
    case 'G':
    case '`':
        c.x = std::clamp(p.count(0) - 1, 0, _cols - 1);
        c.pendingWrap = false;
        break;
    case 'H':
    case 'f':
        moveTo(p.count(1) - 1, p.count(0) - 1);
        break;
    case 'I':
        for (int n = std::min(p.count(0), _cols); n > 0; --n)
            execute(0x09);
        break;
    case 'J':
        eraseDisplay(p.get(0, 0));
        break;
    case 'K':
        eraseLine(p.get(0, 0));
        break;
    case 'L':
        if (c.y >= _scrollTop && c.y <= _scrollBottom) {
            _active->scrollDown(c.y, _scrollBottom, p.count(0), blank());
            carriageReturn();
        }
        break;
    case 'M':
        if (c.y >= _scrollTop && c.y <= _scrollBottom) {
            _active->scrollUp(c.y, _scrollBottom, p.count(0), blank(), nullptr);
            carriageReturn();
        }
        break;
    case 'P':
        c.pendingWrap = false;
        _active->deleteCells(c.y, c.x, p.count(0), blank());
        break;
    case 'S':
        _active->scrollUp(_scrollTop, _scrollBottom, p.count(0), blank(), _alt ? nullptr : &_scrollback);
        break;
    case 'T':
        if (p.size() <= 1)
            _active->scrollDown(_scrollTop, _scrollBottom, p.count(0), blank());
        break;
    case 'X':
        c.pendingWrap = false;
        _active->erase(c.y, c.x, c.x + p.count(0), blank());
        break;
    case 'Z':
        c.pendingWrap = false;
        for (int n = std::min(p.count(0), _cols); n > 0 && c.x > 0; --n) {
            --c.x;
            while (c.x > 0 && !_tabs[size_t(c.x)])
                --c.x;
        }
        break;
    case 'b':
        if (_lastPrinted) {
            const int n = std::min(p.count(0), _cols * _rows);
            for (int i = 0; i < n; ++i)
                printChar(_lastPrinted);
        }
        break;
    case 'c':
        if (p.get(0, 0) == 0)
            reply("\x1b[?62;22c");
        break;
    case 'd':
    case 'e': {
        const int row = final == 'd' ? p.count(0) - 1 : c.y - (c.origin ? _scrollTop : 0) + p.count(0);
        const int x = c.x;
        moveTo(x, row);
        break;
    }
    case 'g':
        if (p.get(0, 0) == 0)
            _tabs[size_t(c.x)] = 0;
        else if (p.get(0, 0) == 3)
            std::fill(_tabs.begin(), _tabs.end(), 0);
        break;
    case 'h':
    case 'l':
        for (int i = 0; i < p.size(); ++i)
            setMode(p.get(i, 0), false, final == 'h');
        break;
    case 'm':
        selectGraphicRendition(p);
        break;
    case 'n':
        if (p.get(0, 0) == 5) {
            reply("\x1b[0n");
        } else if (p.get(0, 0) == 6) {
            const int row = c.y + 1 - (c.origin ? _scrollTop : 0);
            reply("\x1b[" + std::to_string(row) + ';' + std::to_string(c.x + 1) + 'R');
        }
        break;
    case 'r': {
        const int t = p.count(0, 1) - 1;
        const int b = std::min(p.count(1, _rows), _rows) - 1;
        if (t < b) {
            _scrollTop = t;
            _scrollBottom = b;
            moveTo(0, 0);
        }
        break;
    }
    case 's':
        if (p.size() == 0)
            saveCursor();
        break;
    case 'u':
        if (p.size() == 0)
            restoreCursor();
        break;
    case 't':
        switch (p.get(0, 0)) {
        case 14:
            reply("\x1b[4;" + std::to_string(_pixelHeight) + ';' + std::to_string(_pixelWidth) + 't');
            break;
        case 16:
            reply("\x1b[6;" + std::to_string(_pixelHeight / _rows) + ';' +
                  std::to_string(_pixelWidth / _cols) + 't');
            break;
        case 18:
            reply("\x1b[8;" + std::to_string(_rows) + ';' + std::to_string(_cols) + 't');
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

// Erasing leaves the cursor where it is but cancels a pending wrap, so text printed
// after erasing from the last column overwrites that column instead of wrapping.
void TerminalModel::eraseDisplay(int how) {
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

void TerminalModel::eraseLine(int how) {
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

// ---- SGR -------------------------------------------------------------------------

void TerminalModel::selectGraphicRendition(const CsiParams& p) {
    Style& s = _cursor.pen;
    if (p.size() == 0) {
        s = Style{Color(), Color(), 0, s.link};
        return;
    }
    // Reads an extended colour (38/48/58) starting at top-level parameter i; returns the
    // number of extra top-level parameters it used.
    auto extended = [&](int i, Color& out) -> int {
        if (p.subCount(i) > 0) {
            const int kind = p.sub(i, 1, -1);
            if (kind == 5) {
                const int idx = p.sub(i, 2, -1);
                if (idx >= 0 && idx < 256)
                    out = Color::indexed(uint8_t(idx));
            } else if (kind == 2) {
                const int first = p.subCount(i) >= 5 ? 3 : 2; // optional colour-space id
                const int r = p.sub(i, first, 0), g = p.sub(i, first + 1, 0), b = p.sub(i, first + 2, 0);
                if (r < 256 && g < 256 && b < 256)
                    out = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
            }
            return 0;
        }
        const int kind = p.get(i + 1, -1);
        if (kind == 5) {
            const int idx = p.get(i + 2, -1);
            if (idx >= 0 && idx < 256)
                out = Color::indexed(uint8_t(idx));
            return 2;
        }
        if (kind == 2) {
            const int r = p.get(i + 2, 0), g = p.get(i + 3, 0), b = p.get(i + 4, 0);
            if (r < 256 && g < 256 && b < 256)
                out = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
            return 4;
        }
        return 1;
    };
    for (int i = 0; i < p.size(); ++i) {
        const int v = p.get(i, 0);
        switch (v) {
        case 0:
            s = Style{Color(), Color(), 0, s.link};
            break;
        case 1:
            s.flags |= attr::Bold;
            break;
        case 2:
            s.flags |= attr::Dim;
            break;
        case 3:
            s.flags |= attr::Italic;
            break;
        case 4: {
            const int style = p.subCount(i) > 0 ? p.sub(i, 1, 1) : 1;
            s.setUnderline(style <= 5 ? UnderlineStyle(style) : UnderlineStyle::Single);
            break;
        }
        case 5:
        case 6:
            s.flags |= attr::Blink;
            break;
        case 7:
            s.flags |= attr::Inverse;
            break;
        case 8:
            s.flags |= attr::Invisible;
            break;
        case 9:
            s.flags |= attr::Strike;
            break;
        case 21:
            s.setUnderline(UnderlineStyle::Double);
            break;
        case 22:
            s.flags &= uint16_t(~(attr::Bold | attr::Dim));
            break;
        case 23:
            s.flags &= uint16_t(~attr::Italic);
            break;
        case 24:
            s.setUnderline(UnderlineStyle::None);
            break;
        case 25:
            s.flags &= uint16_t(~attr::Blink);
            break;
        case 27:
            s.flags &= uint16_t(~attr::Inverse);
            break;
        case 28:
            s.flags &= uint16_t(~attr::Invisible);
            break;
        case 29:
            s.flags &= uint16_t(~attr::Strike);
            break;
        case 38:
            i += extended(i, s.fg);
            break;
        case 39:
            s.fg = Color();
            break;
        case 48:
            i += extended(i, s.bg);
            break;
        case 49:
            s.bg = Color();
            break;
        case 53:
            s.flags |= attr::Overline;
            break;
        case 55:
            s.flags &= uint16_t(~attr::Overline);
            break;
        case 58: {
            Color ignored;
            i += extended(i, ignored); // underline colour: parsed so its values are not misread
            break;
        }
        default:
            if (v >= 30 && v <= 37)
                s.fg = Color::indexed(uint8_t(v - 30));
            else if (v >= 40 && v <= 47)
                s.bg = Color::indexed(uint8_t(v - 40));
            else if (v >= 90 && v <= 97)
                s.fg = Color::indexed(uint8_t(v - 90 + 8));
            else if (v >= 100 && v <= 107)
                s.bg = Color::indexed(uint8_t(v - 100 + 8));
            break;
        }
    }
}

// ---- Modes -----------------------------------------------------------------------

void TerminalModel::setMode(int mode, bool priv, bool on) {
    if (!priv) {
        if (mode == 4)
            _modes.insert = on;
        else if (mode == 20)
            _input.newLine = on;
        return;
    }
    switch (mode) {
    case 1:
        _input.applicationCursor = on;
        break;
    case 3:
        // DECCOLM: the view decides the width, so switching between 80 and 132 columns
        // keeps the size and does the rest: clear the screen, reset the margins, home.
        // Only while mode 40 allows it.
        if (_modes.allowColumnSwitch) {
            for (int y = 0; y < _rows; ++y)
                _active->clearRow(y, blank());
            _scrollTop = 0, _scrollBottom = _rows - 1;
            moveTo(0, 0);
        }
        break;
    case 5:
        if (_modes.reverseVideo != on)
            _active->markAllDirty();
        _modes.reverseVideo = on;
        break;
    case 6:
        _cursor.origin = on;
        moveTo(0, 0);
        break;
    case 7:
        _modes.autowrap = on;
        if (!on)
            _cursor.pendingWrap = false;
        break;
    case 9:
        _input.mouse = on ? MouseTracking::X10 : MouseTracking::Off;
        break;
    case 12:
        _cursorBlink = on;
        break;
    case 25:
        _modes.cursorVisible = on;
        _active->markDirty(_cursor.y);
        break;
    case 40:
        _modes.allowColumnSwitch = on;
        break;
    case 47:
        switchScreen(on, false);
        break;
    case 1047:
        if (!on && _alt)
            for (int y = 0; y < _rows; ++y)
                _altGrid.clearRow(y, blank());
        switchScreen(on, false);
        break;
    case 1048:
        if (on)
            saveCursor();
        else
            restoreCursor();
        break;
    case 1049:
        if (on) {
            if (!_alt) {
                saveCursor();
                switchScreen(true, true);
            }
        } else {
            // Leaving restores the cursor even when already on the main screen.
            switchScreen(false, false);
            restoreCursor();
        }
        break;
    case 1000:
        _input.mouse = on ? MouseTracking::Normal : MouseTracking::Off;
        break;
    case 1002:
        _input.mouse = on ? MouseTracking::ButtonEvent : MouseTracking::Off;
        break;
    case 1003:
        _input.mouse = on ? MouseTracking::AnyEvent : MouseTracking::Off;
        break;
    case 1004:
        _input.focusEvents = on;
        break;
    case 1006:
        _input.mouseEncoding = on ? MouseEncoding::Sgr : MouseEncoding::Default;
        break;
    case 1007:
        _modes.altScroll = on;
        break;
    case 2004:
        _input.bracketedPaste = on;
        break;
    case 2026:
        _modes.synchronizedUpdate = on;
        break;
    default:
        break;
    }
}

int TerminalModel::modeState(int mode, bool priv) const {
    auto state = [](bool on) {
        return on ? 1 : 2;
    };
    if (!priv) {
        if (mode == 4)
            return state(_modes.insert);
        if (mode == 20)
            return state(_input.newLine);
        return 0;
    }
    switch (mode) {
    case 1:
        return state(_input.applicationCursor);
    case 5:
        return state(_modes.reverseVideo);
    case 6:
        return state(_cursor.origin);
    case 7:
        return state(_modes.autowrap);
    case 9:
        return state(_input.mouse == MouseTracking::X10);
    case 12:
        return state(_cursorBlink);
    case 25:
        return state(_modes.cursorVisible);
    case 40:
        return state(_modes.allowColumnSwitch);
    case 47:
    case 1047:
    case 1049:
        return state(_alt);
    case 1000:
        return state(_input.mouse == MouseTracking::Normal);
    case 1002:
        return state(_input.mouse == MouseTracking::ButtonEvent);
    case 1003:
        return state(_input.mouse == MouseTracking::AnyEvent);
    case 1004:
        return state(_input.focusEvents);
    case 1006:
        return state(_input.mouseEncoding == MouseEncoding::Sgr);
    case 1007:
        return state(_modes.altScroll);
    case 2004:
        return state(_input.bracketedPaste);
    case 2026:
        return state(_modes.synchronizedUpdate);
    default:
        return 0;
    }
}

void TerminalModel::switchScreen(bool alt, bool clear) {
    if (alt != _alt) {
        _alt = alt;
        _active = alt ? &_altGrid : &_main;
        _active->markAllDirty();
    }
    if (alt && clear)
        for (int y = 0; y < _rows; ++y)
            _altGrid.clearRow(y, blank());
    clampCursor();
}

void TerminalModel::saveCursor() {
    (_alt ? _savedAlt : _savedMain) = _cursor;
}

void TerminalModel::restoreCursor() {
    _cursor = _alt ? _savedAlt : _savedMain;
    const bool pendingWrap = _cursor.pendingWrap;
    clampCursor();
    // A cursor saved after printing in the last column still wraps on the next character.
    _cursor.pendingWrap = pendingWrap && _cursor.x == _cols - 1;
}

void TerminalModel::softReset() {
    _modes.cursorVisible = true;
    _cursor.origin = false;
    _modes.autowrap = true;
    _modes.insert = false;
    _input.applicationKeypad = false;
    _input.applicationCursor = false;
    _scrollTop = 0, _scrollBottom = _rows - 1;
    _cursor.pen = Style{};
    _cursor.graphics = {};
    _cursor.gl = 0;
    _savedMain = _savedAlt = Cursor{};
    _active->markDirty(_cursor.y);
}

void TerminalModel::fullReset() {
    if (_alt)
        switchScreen(false, false);
    _cursor = Cursor{};
    _savedMain = _savedAlt = Cursor{};
    _modes = Modes{};
    _input = InputModes{};
    _cursorShape = CursorShape::Block;
    _cursorBlink = false;
    _scrollTop = 0, _scrollBottom = _rows - 1;
    resetTabs(0);
    for (int y = 0; y < _rows; ++y) {
        _main.clearRow(y, Cell{});
        _altGrid.clearRow(y, Cell{});
    }
    _main.markAllDirty();
}

// ---- OSC -------------------------------------------------------------------------

uint16_t TerminalModel::internLink(std::string_view uri) {
    if (uri.empty() || uri.size() > kMaxUriBytes)
        return 0;
    const std::string key(uri);
    if (auto it = _linkIds.find(key); it != _linkIds.end())
        return it->second;
    if (_links.size() >= kMaxLinks)
        return 0;
    const auto id = uint16_t(_links.size());
    _links.push_back(key);
    _linkIds.emplace(key, id);
    return id;
}

const std::string& TerminalModel::hyperlink(uint16_t id) const {
    return id < _links.size() ? _links[id] : _links[0];
}

void TerminalModel::oscDispatch(std::string_view data, bool bel) {
    const size_t semi = data.find(';');
    int code;
    if (!parseInt(data.substr(0, semi), code))
        return;
    const std::string_view rest = semi == std::string_view::npos ? std::string_view() : data.substr(semi + 1);
    const char* terminator = bel ? "\x07" : "\x1b\\";
    switch (code) {
    case 0:
    case 2: {
        std::string title(rest.substr(0, kMaxTitleBytes));
        if (title != _title) {
            _title = std::move(title);
            if (onTitleChanged)
                onTitleChanged(_title);
        }
        break;
    }
    case 4: {
        // Pairs "index;colour"; only queries ("?") are answered, changes are ignored.
        std::string_view r = rest;
        while (!r.empty()) {
            const size_t a = r.find(';');
            if (a == std::string_view::npos)
                break;
            const size_t b = r.find(';', a + 1);
            const std::string_view colour = r.substr(a + 1, b == std::string_view::npos ? r.npos : b - a - 1);
            int idx;
            if (parseInt(r.substr(0, a), idx) && idx < 256 && colour == "?")
                reply("\x1b]4;" + std::to_string(idx) + ';' + rgbSpec(_palette[size_t(idx)]) + terminator);
            if (b == std::string_view::npos)
                break;
            r = r.substr(b + 1);
        }
        break;
    }
    case 8: {
        const size_t s = rest.find(';');
        if (s == std::string_view::npos)
            break;
        _cursor.pen.link = internLink(rest.substr(s + 1));
        break;
    }
    case 10:
    case 11:
    case 12: {
        std::string_view r = rest;
        for (int k = code; k <= 12 && !r.empty(); ++k) {
            const size_t s = r.find(';');
            if (r.substr(0, s) == "?") {
                const uint32_t value = k == 10 ? _reportFg : k == 11 ? _reportBg : _reportCursor;
                reply("\x1b]" + std::to_string(k) + ';' + rgbSpec(value) + terminator);
            }
            if (s == std::string_view::npos)
                break;
            r = r.substr(s + 1);
        }
        break;
    }
    case 52: {
        const size_t s = rest.find(';');
        if (s == std::string_view::npos)
            break;
        const std::string_view payload = rest.substr(s + 1);
        if (payload == "?")
            break; // reading the user's clipboard is refused
        if (onClipboardWrite)
            onClipboardWrite(std::string(rest.substr(0, s)), std::string(payload));
        break;
    }
    default:
        break;
    }
}

void TerminalModel::setReportedColors(const std::array<uint32_t, 256>& palette, uint32_t fg, uint32_t bg,
                                      uint32_t cursor) {
    _palette = palette;
    _reportFg = fg, _reportBg = bg, _reportCursor = cursor;
}

// ---- Input -----------------------------------------------------------------------

void TerminalModel::sendKey(Key key, int modifiers) {
    std::string s = encodeKey(key, modifiers, _input);
    if (!s.empty())
        reply(std::move(s));
}

void TerminalModel::sendText(std::string_view utf8, int modifiers) {
    if (utf8.empty())
        return;
    reply(encodeText(utf8, modifiers));
}

void TerminalModel::paste(std::string_view utf8) {
    std::string s = encodePaste(utf8, _input);
    if (!s.empty())
        reply(std::move(s));
}

bool TerminalModel::sendMouse(const MouseEvent& event) {
    std::string s = encodeMouse(event, _input);
    if (s.empty())
        return false;
    reply(std::move(s));
    return true;
}

void TerminalModel::sendFocus(bool focused) {
    std::string s = encodeFocus(focused, _input);
    if (!s.empty())
        reply(std::move(s));
}

// ---- Reading ---------------------------------------------------------------------

void TerminalModel::lineAt(int line, Row& out) const {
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

bool TerminalModel::lineAtAbsolute(int64_t abs, Row& out) const {
    const int64_t line = abs - firstVisibleAbsolute();
    if (line < -historySize() || line >= _rows)
        return false;
    lineAt(int(line), out);
    return true;
}

namespace {
std::string rowText(const Row& r, int from, int to, bool trim) {
    std::string s;
    for (int x = from; x <= to && x < int(r.cells.size()); ++x) {
        const Cell& c = r.cells[size_t(x)];
        if (c.flags & attr::WideTrail)
            continue;
        appendUtf8(s, c.ch ? c.ch : U' ');
        if (c.flags & attr::HasCombining)
            if (const auto* marks = r.marksAt(x))
                for (char32_t m : *marks)
                    appendUtf8(s, m);
    }
    if (trim)
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
    return s;
}
} // namespace

std::string TerminalModel::lineText(int line) const {
    Row r;
    lineAt(line, r);
    return rowText(r, 0, _cols - 1, true);
}

std::string TerminalModel::screenText() const {
    std::string out;
    for (int y = 0; y < _rows; ++y) {
        out += rowText(_active->row(y), 0, _cols - 1, true);
        out += '\n';
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string TerminalModel::textBetween(TextPoint a, TextPoint b) const {
    if (b < a)
        std::swap(a, b);
    std::string out;
    Row r;
    for (int64_t line = a.line; line <= b.line; ++line) {
        if (!lineAtAbsolute(line, r))
            continue;
        const int from = line == a.line ? a.col : 0;
        const int to = line == b.line ? b.col : _cols - 1;
        const bool continues = r.wrapped && line != b.line;
        out += rowText(r, from, to, !continues);
        if (line != b.line && !continues)
            out += '\n';
    }
    return out;
}

TextRange TerminalModel::wordAt(TextPoint p) const {
    Row r;
    if (!lineAtAbsolute(p.line, r))
        return {p, p};
    int col = std::clamp(p.col, 0, _cols - 1);
    if ((r.cells[size_t(col)].flags & attr::WideTrail) && col > 0)
        --col;
    auto cls = [&](int x) -> int {
        const char32_t ch = r.cells[size_t(x)].ch;
        if (isWordChar(ch))
            return 1;
        return (ch == 0 || ch == U' ') ? 0 : 2 + int(ch); // each other symbol is a class of its own
    };
    auto trail = [&](int x) {
        return (r.cells[size_t(x)].flags & attr::WideTrail) != 0;
    };
    const int k = cls(col);
    int s = col;
    while (s > 0) {
        int prev = s - 1;
        if (trail(prev) && prev > 0)
            --prev;
        if (cls(prev) != k)
            break;
        s = prev;
    }
    int e = col;
    if (e + 1 < _cols && trail(e + 1))
        ++e;
    while (e + 1 < _cols && cls(e + 1) == k) {
        ++e;
        if (e + 1 < _cols && trail(e + 1))
            ++e;
    }
    return {{p.line, s}, {p.line, e}};
}

TextRange TerminalModel::lineAtPoint(TextPoint p) const {
    Row r;
    int64_t first = p.line, last = p.line;
    while (lineAtAbsolute(first - 1, r) && r.wrapped)
        --first;
    while (lineAtAbsolute(last, r) && r.wrapped && lineAtAbsolute(last + 1, r))
        ++last;
    return {{first, 0}, {last, _cols - 1}};
}

std::vector<TextRange> TerminalModel::find(std::string_view needle, bool caseSensitive) const {
    std::u32string pattern;
    {
        Utf8Decoder d;
        char32_t cp;
        for (char ch : needle)
            if (d.feed(uint8_t(ch), cp))
                pattern.push_back(cp);
    }
    auto fold = [&](char32_t c) {
        return caseSensitive ? c : char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
    };
    for (char32_t& c : pattern)
        c = fold(c);
    std::vector<TextRange> hits;
    if (pattern.empty())
        return hits;

    std::u32string text;
    std::vector<TextPoint> where;
    auto flush = [&] {
        for (size_t pos = 0; (pos = text.find(pattern, pos)) != std::u32string::npos; pos += pattern.size()) {
            hits.push_back({where[pos], where[pos + pattern.size() - 1]});
        }
        text.clear();
        where.clear();
    };
    Row r;
    const int64_t base = firstVisibleAbsolute();
    for (int line = -historySize(); line < _rows; ++line) {
        lineAt(line, r);
        for (int x = 0; x < _cols; ++x) {
            const Cell& c = r.cells[size_t(x)];
            if (c.flags & attr::WideTrail)
                continue;
            text.push_back(fold(c.ch ? c.ch : U' '));
            where.push_back({base + line, (c.flags & attr::WideLead) ? x + 1 : x});
        }
        if (!r.wrapped)
            flush();
    }
    flush();
    // `where` holds the last column of each character; the start of a hit is its first.
    for (TextRange& h : hits) {
        Row row;
        if (lineAtAbsolute(h.start.line, row) && h.start.col > 0 &&
            (row.cells[size_t(h.start.col)].flags & attr::WideTrail))
            --h.start.col;
    }
    return hits;
}

// ---- Damage ----------------------------------------------------------------------

bool TerminalModel::takeDamage(std::vector<uint8_t>& rows) {
    rows.assign(size_t(_rows), 0);
    bool any = false;
    for (int y = 0; y < _rows; ++y)
        if (_active->isDirty(y))
            rows[size_t(y)] = 1, any = true;
    _active->clearDirty();
    return any;
}

// ---- Resize ----------------------------------------------------------------------

void TerminalModel::resize(int cols, int rows, int pixelWidth, int pixelHeight) {
    cols = std::clamp(cols, 1, kMaxDimension);
    rows = std::clamp(rows, 1, kMaxDimension);
    const bool changed =
        cols != _cols || rows != _rows || pixelWidth != _pixelWidth || pixelHeight != _pixelHeight;
    _pixelWidth = pixelWidth, _pixelHeight = pixelHeight;
    if (cols != _cols || rows != _rows) {
        reflowMain(cols, rows);
        _altGrid.resize(cols, rows);
        _cols = cols, _rows = rows;
        _tabs.resize(size_t(cols), 0);
        resetTabs(0);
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
    if (changed && onResize)
        onResize(_cols, _rows, _pixelWidth, _pixelHeight);
}

namespace {

// Joins physical rows into logical lines (following wraps) and cuts them again at
// `cols`; a wide character never splits. `cursorRow`/`cursorCol` locate the cursor in
// `phys` (cursorRow -1: none); its new place in `out` is returned through the last two.
void rewrapRows(std::vector<Row>& phys, int newCols, int64_t cursorRow, int cursorCol, std::vector<Row>& out,
                int64_t& outCursorRow, int& outCursorCol) {
    out.reserve(phys.size());
    const Cell blankCell{};
    std::vector<Cell> cells;
    std::vector<std::pair<int, std::u32string>> marks;
    size_t i = 0;
    while (i < phys.size()) {
        cells.clear();
        marks.clear();
        int64_t cursorOffset = -1;
        for (;;) {
            Row& r = phys[i];
            if (int64_t(i) == cursorRow)
                cursorOffset = int64_t(cells.size()) + cursorCol;
            for (auto& [col, m] : r.combining)
                marks.push_back({int(cells.size()) + col, std::move(m)});
            cells.insert(cells.end(), r.cells.begin(), r.cells.end());
            const bool more = r.wrapped && i + 1 < phys.size();
            ++i;
            if (!more)
                break;
        }
        size_t len = cells.size();
        while (len > 0 && cells[len - 1] == blankCell)
            --len;
        const size_t firstOut = out.size();
        size_t pos = 0;
        do {
            size_t end = std::min(pos + size_t(newCols), len);
            if (end < len && end > pos && (cells[end - 1].flags & attr::WideLead))
                --end; // a wide character never splits: it moves to the next row
            if (end == pos && pos < len)
                end = pos + 1;
            Row row;
            row.cells.assign(size_t(newCols), Cell{});
            for (size_t k = pos; k < end; ++k) {
                Cell c = cells[k];
                if (k - pos + 1 == size_t(newCols) && (c.flags & attr::WideLead))
                    c.flags &= uint16_t(~attr::WideLead); // only in a one-column terminal
                row.cells[k - pos] = c;
            }
            for (auto& [off, m] : marks)
                if (size_t(off) >= pos && size_t(off) < end)
                    row.combining.push_back({uint16_t(size_t(off) - pos), m});
            row.wrapped = end < len;
            if (cursorOffset >= int64_t(pos) && (cursorOffset < int64_t(end) || end >= len)) {
                int64_t col = cursorOffset - int64_t(pos);
                if (col == newCols)
                    col = newCols - 1; // just after a full row: stays at its end
                outCursorRow = int64_t(out.size()) + col / newCols;
                outCursorCol = int(col % newCols);
                cursorOffset = -1;
            }
            out.push_back(std::move(row));
            pos = end;
        } while (pos < len);
        if (cursorOffset >= 0) { // the cursor lies beyond the text of an empty line
            outCursorRow = int64_t(firstOut) + cursorOffset / newCols;
            outCursorCol = int(cursorOffset % newCols);
        }
        while (int64_t(out.size()) <= outCursorRow) {
            out.emplace_back();
            out.back().cells.assign(size_t(newCols), Cell{});
        }
    }
}

} // namespace

void TerminalModel::reflowMain(int newCols, int newRows) {
    Cursor& cur = _alt ? _savedMain : _cursor;
    const int oldCols = _cols;
    const bool rewrap = newCols != oldCols;
    Scrollback old = std::move(_scrollback);
    _scrollback = Scrollback(old.capacity(), old.pushed() - old.size());

    // The screen, with the scroll-back lines whose logical line continues onto it.
    size_t start = old.size();
    while (start > 0 && old.wrapped(start - 1))
        --start;
    std::vector<Row> phys;
    phys.reserve(old.size() - start + size_t(_rows));
    for (size_t i = start; i < old.size(); ++i) {
        phys.emplace_back();
        old.restore(i, phys.back(), oldCols);
    }
    for (int y = 0; y < _rows; ++y)
        phys.push_back(std::move(_main.row(y)));
    const int64_t cursorRow = int64_t(old.size() - start) + cur.y;
    while (int64_t(phys.size()) > cursorRow + 1 && isBlankRow(phys.back()))
        phys.pop_back();

    std::vector<Row> out;
    int64_t outCursorRow = 0;
    int outCursorCol = 0;
    if (rewrap) {
        rewrapRows(phys, newCols, cursorRow, cur.x, out, outCursorRow, outCursorCol);
    } else {
        out = std::move(phys);
        outCursorRow = cursorRow;
        outCursorCol = cur.x;
    }

    // A screen with room left takes lines back from the scroll-back, whole logical
    // lines at a time.
    int64_t unused = 0;
    int unusedCol = 0;
    while (int64_t(out.size()) < newRows && start > 0) {
        size_t b = start - 1;
        while (b > 0 && old.wrapped(b - 1))
            --b;
        std::vector<Row> lines(start - b);
        for (size_t i = b; i < start; ++i)
            old.restore(i, lines[i - b], oldCols);
        std::vector<Row> rows;
        if (rewrap)
            rewrapRows(lines, newCols, -1, 0, rows, unused, unusedCol);
        else
            rows = std::move(lines);
        outCursorRow += int64_t(rows.size());
        std::move(out.begin(), out.end(), std::back_inserter(rows));
        out = std::move(rows);
        start = b;
    }
    if (out.empty()) {
        out.emplace_back();
        out.back().cells.assign(size_t(newCols), Cell{});
        outCursorRow = 0, outCursorCol = 0;
    }

    // The older lines move over unchanged when they still fit, and are cut anew
    // otherwise; the common case costs no decoding at all.
    std::vector<Row> lines, rows;
    for (size_t i = 0; i < start;) {
        size_t e = i;
        while (e + 1 < start && old.wrapped(e))
            ++e;
        if (!rewrap || (e == i && old.lineLength(i) <= newCols)) {
            for (size_t k = i; k <= e; ++k)
                old.moveLineTo(k, _scrollback);
        } else {
            lines.resize(e - i + 1);
            for (size_t k = i; k <= e; ++k)
                old.restore(k, lines[k - i], oldCols);
            rows.clear();
            rewrapRows(lines, newCols, -1, 0, rows, unused, unusedCol);
            for (Row& r : rows)
                _scrollback.push(r);
        }
        i = e + 1;
    }

    const int64_t total = int64_t(out.size());
    int64_t top = std::max<int64_t>(0, total - newRows);
    if (outCursorRow < top)
        top = outCursorRow;
    for (int64_t k = 0; k < top; ++k) {
        out[size_t(k)].cells.resize(size_t(newCols), Cell{});
        _scrollback.push(out[size_t(k)]);
    }
    std::vector<Row> screen;
    screen.reserve(size_t(newRows));
    for (int64_t k = top; k < top + newRows; ++k) {
        if (k < total) {
            Row r = std::move(out[size_t(k)]);
            if (int(r.cells.size()) != newCols) {
                if (int(r.cells.size()) > newCols && (r.cells[size_t(newCols - 1)].flags & attr::WideLead))
                    r.cells[size_t(newCols - 1)] = Cell{};
                r.cells.resize(size_t(newCols), Cell{});
                std::erase_if(r.combining, [&](const auto& m) { return m.first >= newCols; });
            }
            screen.push_back(std::move(r));
        } else {
            screen.emplace_back();
            screen.back().cells.assign(size_t(newCols), Cell{});
        }
    }
    _main.setRows(std::move(screen));
    cur.y = int(std::clamp<int64_t>(outCursorRow - top, 0, newRows - 1));
    cur.x = std::clamp(outCursorCol, 0, newCols - 1);
    cur.pendingWrap = false;
}

} // namespace velmor::terminal
