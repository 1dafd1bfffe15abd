#pragma once
// Screen: what the control functions act on. It holds the main and alternate grids,
// the scroll-back, the cursor (with its pen, pending wrap and character sets), the
// scroll region, the tab stops and the size, and offers the operations a terminal's
// commands are made of: printing, line feeds and scrolling, cursor movement, erasing,
// inserting and deleting, tabs, switching buffers, saving the cursor, resets, resizing.
//
// It knows no escape sequences: ControlDecoder reads them and calls these operations.
// Reading the screen back as text (selections, words, search) is in screen_text.h.
//
// Coordinates: x in 0..cols()-1, y in 0..rows()-1 of the active buffer. moveTo() takes
// y relative to the top margin while origin mode is on; the relative moves (cursorUp
// and friends) stop at the margins when the cursor is inside them and at the screen's
// edges otherwise. Every operation keeps the cursor on the screen.
//
// Pending wrap: printing in the last column leaves the cursor there with pendingWrap
// set; the next printed character wraps first (when autowrap is on). Every move and
// erase cancels it.
//
// Discarding (see TerminalModel): between beginDiscarding(feeds) and endDiscarding()
// the caller guarantees that at least `feeds` line feeds from the byte stream, each
// scrolling the whole main screen, follow; feedLine() counts them down. Lines certain
// to be dropped from the scroll-back before endDiscarding() are then stored empty and
// the bottom row is not written while it is certain to be dropped too.
//
// Damage: every change marks the rows it touched (Grid); takeDamage() hands them over.
//
// Not thread-safe; owned by its TerminalModel.

#include "terminal/cell.h"
#include "terminal/grid.h"
#include "terminal/scrollback.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::terminal {

class Screen {
public:
    static constexpr int kMaxDimension = 4096;

    struct Cursor {
        int x = 0, y = 0;
        bool pendingWrap = false;
        Style pen;
        bool origin = false;
        std::array<bool, 4> graphics{}; // G0..G3 designate DEC special graphics
        uint8_t gl = 0;                 // charset shifted into GL
    };

    Screen(int cols, int rows, size_t scrollbackLines);

    // ---- Size ------------------------------------------------------------------
    int cols() const { return _cols; }
    int rows() const { return _rows; }
    int pixelWidth() const { return _pixelWidth; }
    int pixelHeight() const { return _pixelHeight; }
    // New size in cells, clamped to 1..kMaxDimension: the main screen and its
    // scroll-back are reflowed to the new width, the alternate screen is cut or padded,
    // the margins and tab stops reset and every saved cursor kept on the screen.
    void resize(int cols, int rows);
    void setPixelSize(int width, int height) { _pixelWidth = width, _pixelHeight = height; }

    // ---- Buffers ---------------------------------------------------------------
    bool isAlternate() const { return _alt; }
    const Row& row(int y) const { return _active->row(y); }
    const Scrollback& scrollback() const { return _scrollback; }
    int historySize() const { return _alt ? 0 : int(_scrollback.size()); }
    int64_t firstVisibleAbsolute() const { return int64_t(_scrollback.pushed()); }
    // Line `line` (0..rows()-1 the screen, -1..-historySize() the scroll-back) into
    // `out`, cols() wide; a blank row for any other number.
    void lineAt(int line, Row& out) const;
    // The same by absolute number; false when that line is gone or not there yet.
    bool lineAtAbsolute(int64_t absolute, Row& out) const;
    // Makes the alternate (or main) buffer active; `clear` blanks the alternate one.
    void switchTo(bool alternate, bool clear);
    void clearAlternate();

    // ---- Cursor ----------------------------------------------------------------
    const Cursor& cursor() const { return _cursor; }
    int cursorX() const { return _cursor.x; }
    int cursorY() const { return _cursor.y; }
    Style& pen() { return _cursor.pen; }
    bool originMode() const { return _cursor.origin; }
    // The row that origin-relative positions count from.
    int originTop() const { return _cursor.origin ? _scrollTop : 0; }
    void setOriginMode(bool on) { _cursor.origin = on; }
    void moveTo(int x, int y); // y relative to originTop()
    void setColumn(int x);
    void cursorUp(int n);
    void cursorDown(int n);
    void cursorForward(int n);
    void cursorBackward(int n);
    void carriageReturn() { _cursor.x = 0, _cursor.pendingWrap = false; }
    void backspace();
    void saveCursor();
    void restoreCursor();

    // ---- Modes that change how printing lands ---------------------------------
    bool autowrap() const { return _autowrap; }
    void setAutowrap(bool on);
    bool insertMode() const { return _insert; }
    void setInsertMode(bool on) { _insert = on; }
    void designateCharset(int g, bool decGraphics) { _cursor.graphics[size_t(g)] = decGraphics; }
    void shiftCharset(int g) { _cursor.gl = uint8_t(g); }

    // ---- Printing --------------------------------------------------------------
    // Bytes 0x20..0x7E.
    void printAscii(const char* text, size_t length);
    // Printable characters: zero-width ones join the cell before, wide ones take two.
    void print(const char32_t* text, size_t length);
    // Prints the last printed character n more times (nothing when there is none).
    void repeatLast(int n);

    // ---- Lines and scrolling ---------------------------------------------------
    // Down one row, scrolling the region when on its bottom row.
    void lineFeed();
    // A line feed from the byte stream (LF, VT, FF): one of those counted for discarding.
    void feedLine();
    void reverseIndex();
    bool fullRegion() const { return _scrollTop == 0 && _scrollBottom == _rows - 1; }
    // Sets the scroll region (0-based, top < bottom, both on the screen); the cursor
    // stays where it is.
    void setScrollRegion(int top, int bottom);
    void scrollUp(int n);   // the region's lines; they go to the scroll-back from the main screen's top
    void scrollDown(int n); // the region's lines
    void insertLines(int n);
    void deleteLines(int n);
    void insertBlanks(int n);
    void deleteChars(int n);
    void eraseChars(int n);
    // 0: to the end, 1: from the start, 2: all (3 for the display: the scroll-back).
    void eraseDisplay(int how);
    void eraseLine(int how);
    // Fills the screen with 'E', resets the margins and homes the cursor (DECALN).
    void alignmentTest();

    // ---- Tabs ------------------------------------------------------------------
    void tab(int n);     // forward to the n-th next stop (or the last column)
    void backTab(int n); // back to the n-th previous stop (or column 0)
    void setTabStop() { _tabs[size_t(_cursor.x)] = 1; }
    void clearTabStop() { _tabs[size_t(_cursor.x)] = 0; }
    void clearAllTabStops();

    // ---- Resets ----------------------------------------------------------------
    // Cursor, pen, charsets, margins, saved cursors, autowrap on and insert off.
    void softReset();
    // All of softReset(), the main screen active, both buffers blank, tabs every 8.
    void fullReset();

    // ---- Damage ----------------------------------------------------------------
    bool takeDamage(std::vector<uint8_t>& rows);
    bool hasDamage() const { return _active->anyDirty(); }
    void markAllDirty() { _active->markAllDirty(); }
    void markCursorRowDirty() { _active->markDirty(_cursor.y); }

    // ---- Discarding (see the top) -----------------------------------------------
    void beginDiscarding(size_t feeds);
    void endDiscarding() { _feedsAhead = 0, _bottomDiscarded = false; }
    uint64_t discardedLines() const { return _discardedLines; }

private:
    void printChar(char32_t cp);
    void attachMark(char32_t mark);
    void wrapIfPending();
    void clampCursor();
    void resetTabs();
    // The cursor's row is certain to be dropped before discarding ends.
    bool discardedRow() const { return _bottomDiscarded && _cursor.y == _rows - 1; }
    Cell blank() const { return blankCell(_cursor.pen); }

    int _cols, _rows;
    int _pixelWidth = 0, _pixelHeight = 0;
    Scrollback _scrollback;
    Grid _main, _altGrid;
    Grid* _active;
    bool _alt = false;
    Cursor _cursor;
    Cursor _savedMain, _savedAlt;
    bool _autowrap = true;
    bool _insert = false;
    int _scrollTop = 0, _scrollBottom = 0;
    std::vector<uint8_t> _tabs;
    char32_t _lastPrinted = 0;

    size_t _feedsAhead = 0;
    bool _bottomDiscarded = false;
    uint64_t _discardedLines = 0;
};

} // namespace velmor::terminal
