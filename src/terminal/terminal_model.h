#pragma once
// TerminalModel: the xterm-compatible terminal engine. It owns the parser, the main and
// alternate screen grids, the scroll-back and the cursor/mode state, and turns host
// output into screen contents and user input into host input.
//
// Data flow:
//   host bytes  -> write()            -> parser -> screen grids, title, replies
//   user input  -> sendKey/sendText/paste/sendMouse/sendFocus -> onOutput(bytes)
//   replies (DA, DSR/CPR, DECRQM, colour queries)             -> onOutput(bytes)
//   size        -> resize()           -> onResize(cols, rows, pixelWidth, pixelHeight)
//
// Bounded parsing: write(bytes, maxBytes) parses at most maxBytes and returns how many
// it consumed; the parser keeps its state between calls (even in the middle of a UTF-8
// character or an escape sequence), so a caller holding a large buffer can parse it in
// slices, one per event-loop turn, and stop reading its source while bytes remain. This
// is how a flood of output is kept from stalling painting and typing.
//
// Discarded lines: a write() does not build the lines that its own later bytes push out
// of the scroll-back. Within a stretch of the bytes that (from the ground state) only
// prints, moves the cursor along its row, changes the pen, sets titles or links and
// feeds lines, every line feed from the bottom row of a full-screen region scrolls the
// main screen once and stores one line, so counting them ahead tells for certain which
// lines the same call drops: a line stored with at least `capacity` line feeds still to
// come, and a bottom row with at least `rows + capacity`. Those are passed over (no
// cell writes, an empty line stored in their place) while the parser, cursor, pen,
// title, replies and line count run as always. Everything after the call is exactly
// what plain parsing gives, and nothing can look in between (callbacks must not resize
// or write). A call too short to hold such a stretch is parsed plainly; see
// discardableLength() for feeding large buffers.
//
// Reading the screen: lines are numbered from the top of the screen: 0..rows()-1 are
// the visible rows of the active buffer, -1..-historySize() the scroll-back (-1 is the
// newest). Absolute numbers (`firstVisibleAbsolute() + line`) stay valid while more
// output scrolls in, for selections and search hits; a resize renumbers everything.
//
// Damage: every change marks the affected screen rows; takeDamage() hands them to the
// view and clears them. Scrolling marks the whole screen.
//
// Callbacks run synchronously inside the call that caused them (a reply inside write(),
// a key's bytes inside sendKey()); they must not call write() re-entrantly.
//
// Threading: not thread-safe; one owner thread (the UI thread in the client).
// Failure: never throws on any input; malformed input is displayed as U+FFFD or ignored.

#include "terminal/cell.h"
#include "terminal/grid.h"
#include "terminal/input.h"
#include "terminal/parser.h"
#include "terminal/scrollback.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::terminal {

enum class CursorShape : uint8_t { Block, Underline, Bar };

// A position in absolute line numbers (see above) and a column.
struct TextPoint {
    int64_t line = 0;
    int col = 0;
    auto operator<=>(const TextPoint&) const = default;
};

// A search hit: from `start` to `end` inclusive.
struct TextRange {
    TextPoint start, end;
    bool operator==(const TextRange&) const = default;
};

class TerminalModel : private ParserHandler {
public:
    static constexpr int kDefaultScrollback = 10000;

    TerminalModel(int cols = 80, int rows = 24, size_t scrollbackLines = kDefaultScrollback);
    ~TerminalModel() override;
    TerminalModel(const TerminalModel&) = delete;
    TerminalModel& operator=(const TerminalModel&) = delete;

    // ---- Callbacks -------------------------------------------------------------
    std::function<void(std::string)> onOutput; // bytes for the host
    std::function<void(int cols, int rows, int pixelWidth, int pixelHeight)> onResize;
    std::function<void(const std::string&)> onTitleChanged;
    std::function<void()> onBell;
    // OSC 52: `targets` as given ("c", "p", "s0"...), `base64` the payload still in
    // Base64 (the receiver decodes it). Clipboard reads ("?") are refused.
    std::function<void(const std::string& targets, const std::string& base64)> onClipboardWrite;

    // ---- Host output -----------------------------------------------------------
    void write(std::string_view bytes);
    // Parses at most maxBytes of `bytes`; returns the number consumed.
    size_t write(std::string_view bytes, size_t maxBytes);
    // How many leading bytes of `bytes` to write() in one call so that at least a fifth
    // of their lines are discarded (see above), or 0 when there is no such prefix. Costs a
    // scan of `bytes`; cheap when `bytes` holds few line feeds.
    size_t discardableLength(std::string_view bytes) const;
    // Off: every line is built (the plain path, for comparison). On by default.
    void setDiscardLines(bool on) { _discardLines = on; }
    // Lines stored empty because they were certain to be dropped, since construction.
    uint64_t discardedLines() const { return _discardedLines; }
    // Output produced locally, not by the host (e.g. "Clear screen" writing ESC[2J ESC[H).
    // It is parsed apart from the host's stream, so a host sequence that arrived in part
    // is neither broken by it nor able to swallow it.
    void writeLocal(std::string_view bytes);

    // ---- Size ------------------------------------------------------------------
    int cols() const { return _cols; }
    int rows() const { return _rows; }
    // New size in cells (at least 1x1) and the pixel size of the area; the main
    // screen's wrapped lines are reflowed to the new width. Calls onResize when the
    // size changed.
    void resize(int cols, int rows, int pixelWidth = 0, int pixelHeight = 0);

    // ---- Screen contents -------------------------------------------------------
    int historySize() const { return _alt ? 0 : int(_scrollback.size()); }
    int64_t firstVisibleAbsolute() const { return int64_t(_scrollback.pushed()); }
    // Cells of line `line` (see numbering above) into `out`, cols() wide.
    void lineAt(int line, Row& out) const;
    // Direct access to a visible row (0 <= y < rows()).
    const Row& screenRow(int y) const { return _active->row(y); }
    // Text of one line, trailing blanks removed; wide characters once, marks included.
    std::string lineText(int line) const;
    // The visible screen as text, one line per row joined with '\n', trailing blank
    // lines removed.
    std::string screenText() const;
    bool isAlternateScreen() const { return _alt; }

    // ---- Cursor and modes ------------------------------------------------------
    int cursorX() const { return _cursor.x; }
    int cursorY() const { return _cursor.y; }
    bool cursorVisible() const { return _modes.cursorVisible; }
    CursorShape cursorShape() const { return _cursorShape; }
    bool cursorBlinking() const { return _cursorBlink; }
    bool reverseVideo() const { return _modes.reverseVideo; }
    // Mode 2026: the host is in the middle of a frame; the view holds its paints (for a
    // bounded time) so a half-drawn screen is never shown.
    bool synchronizedUpdate() const { return _modes.synchronizedUpdate; }
    const InputModes& inputModes() const { return _input; }
    bool mouseReporting() const { return _input.mouse != MouseTracking::Off; }
    const std::string& title() const { return _title; }
    // URI of hyperlink id (Cell::link), or "" for 0 or unknown ids.
    const std::string& hyperlink(uint16_t id) const;

    // ---- Damage ----------------------------------------------------------------
    // Fills `rows` with one flag per visible row (1 = changed since the last call) and
    // clears the damage. Returns false when nothing changed.
    bool takeDamage(std::vector<uint8_t>& rows);
    bool hasDamage() const { return _active->anyDirty(); }
    void markAllDirty() { _active->markAllDirty(); }

    // ---- User input (results go to onOutput) -----------------------------------
    void sendKey(Key key, int modifiers = 0);
    void sendText(std::string_view utf8, int modifiers = 0);
    void paste(std::string_view utf8);
    // Returns true when the event was reported to the host (mouse reporting is on and
    // the mode covers it); false means the view may use it for itself.
    bool sendMouse(const MouseEvent& event);
    void sendFocus(bool focused);

    // ---- Selection and search helpers -----------------------------------------
    // Text between two absolute points (inclusive), rows joined with '\n' unless the
    // earlier row wrapped; trailing blanks of each line removed.
    std::string textBetween(TextPoint start, TextPoint end) const;
    // The word around `p` (letters, digits and characters common in paths and URLs).
    TextRange wordAt(TextPoint p) const;
    // The whole logical line (following wraps) around `p`.
    TextRange lineAtPoint(TextPoint p) const;
    // Every occurrence of `needle` (UTF-8) in scroll-back and screen, oldest first,
    // matching across wrapped rows; case-insensitive unless asked otherwise.
    std::vector<TextRange> find(std::string_view needle, bool caseSensitive = false) const;

    // Colours reported to colour queries (OSC 4/10/11/12); the view sets its theme here.
    // Values are 0xRRGGBB.
    void setReportedColors(const std::array<uint32_t, 256>& palette, uint32_t fg, uint32_t bg,
                           uint32_t cursor);

    size_t scrollbackMemoryBytes() const { return _scrollback.memoryBytes(); }

private:
    struct Modes {
        bool autowrap = true;
        bool origin = false;
        bool insert = false;
        bool reverseVideo = false;
        bool cursorVisible = true;
        bool altScroll = false;
        bool synchronizedUpdate = false;
        bool allowColumnSwitch = false; // mode 40: DECCOLM (mode 3) takes effect
    };
    struct Cursor {
        int x = 0, y = 0;
        bool pendingWrap = false;
        Style pen;
        bool origin = false;
        std::array<bool, 4> graphics{}; // G0..G3 designate DEC special graphics
        uint8_t gl = 0;                 // charset shifted into GL
    };

    // ParserHandler
    void printAscii(const char* text, size_t length) override;
    void print(const char32_t* text, size_t length) override;
    void execute(char32_t control) override;
    void escDispatch(std::string_view intermediates, char final) override;
    void csiDispatch(const CsiParams& params, char leader, std::string_view intermediates,
                     char final) override;
    void oscDispatch(std::string_view data, bool bel) override;

    void printChar(char32_t cp);
    void attachMark(char32_t mark);
    void wrapIfPending();
    void lineFeed();
    // The cursor's row is certain to be dropped before the current write() ends.
    bool discardedRow() const { return _bottomDiscarded && _cursor.y == _rows - 1; }
    void reverseIndex();
    void carriageReturn() { _cursor.x = 0, _cursor.pendingWrap = false; }
    void moveTo(int x, int y); // y relative to the origin when origin mode is on
    void clampCursor();
    void setMode(int mode, bool privateMode, bool on);
    int modeState(int mode, bool privateMode) const; // DECRQM: 1 set, 2 reset, 0 unknown
    void selectGraphicRendition(const CsiParams& p);
    void eraseDisplay(int how);
    void eraseLine(int how);
    void switchScreen(bool alt, bool clear);
    void saveCursor();
    void restoreCursor();
    void softReset();
    void fullReset();
    void reply(std::string bytes);
    void reflowMain(int cols, int rows);
    void resetTabs(int from);
    uint16_t internLink(std::string_view uri);
    Cell blank() const { return blankCell(_cursor.pen); }
    bool fullRegion() const { return _scrollTop == 0 && _scrollBottom == _rows - 1; }
    bool lineAtAbsolute(int64_t abs, Row& out) const;

    // Discarding (see the top): line feeds certain to scroll the main screen before the
    // current write() ends, and whether the bottom row is certain to be dropped by then.
    bool _discardLines = true;
    size_t _feedsAhead = 0;
    uint64_t _discardedLines = 0;
    bool _bottomDiscarded = false;

    Parser _parser{*this};
    Parser _localParser{*this};
    int _cols, _rows;
    int _pixelWidth = 0, _pixelHeight = 0;
    Scrollback _scrollback;
    Grid _main, _altGrid;
    Grid* _active;
    bool _alt = false;
    Cursor _cursor;
    Cursor _savedMain, _savedAlt;
    Modes _modes;
    InputModes _input;
    CursorShape _cursorShape = CursorShape::Block;
    bool _cursorBlink = false;
    int _scrollTop = 0, _scrollBottom = 0;
    std::vector<uint8_t> _tabs;
    char32_t _lastPrinted = 0;
    std::string _title;
    std::vector<std::string> _links{std::string()};
    std::unordered_map<std::string, uint16_t> _linkIds;
    std::array<uint32_t, 256> _palette{};
    uint32_t _reportFg = 0xD9E4F2, _reportBg = 0x0A111A, _reportCursor = 0x8DBBFF;
};

} // namespace velmor::terminal
