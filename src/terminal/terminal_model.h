#pragma once
// TerminalModel: the xterm-compatible terminal engine. It turns host output into screen
// contents and user input into host input. Inside, three parts with narrow seams: the
// Parser reads the byte stream, the ControlDecoder gives what it reads its meaning
// (control functions, modes, reports) and acts on the Screen (grids, scroll-back,
// cursor, the screen operations); screen_text.h reads the screen back as text.
//
// Data flow:
//   host bytes  -> write()            -> parser -> decoder -> screen; title, replies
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
#include "terminal/control_decoder.h"
#include "terminal/input.h"
#include "terminal/parser.h"
#include "terminal/screen.h"
#include "terminal/screen_text.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::terminal {

class TerminalModel : private DecoderEvents {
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
    uint64_t discardedLines() const { return _screen.discardedLines(); }
    // Output produced locally, not by the host (e.g. "Clear screen" writing ESC[2J ESC[H).
    // It is parsed apart from the host's stream, so a host sequence that arrived in part
    // is neither broken by it nor able to swallow it.
    void writeLocal(std::string_view bytes);

    // ---- Size ------------------------------------------------------------------
    int cols() const { return _screen.cols(); }
    int rows() const { return _screen.rows(); }
    // New size in cells (at least 1x1) and the pixel size of the area; the main
    // screen's wrapped lines are reflowed to the new width. Calls onResize when the
    // size changed.
    void resize(int cols, int rows, int pixelWidth = 0, int pixelHeight = 0);

    // ---- Screen contents -------------------------------------------------------
    int historySize() const { return _screen.historySize(); }
    int64_t firstVisibleAbsolute() const { return _screen.firstVisibleAbsolute(); }
    // Cells of line `line` (see numbering above) into `out`, cols() wide.
    void lineAt(int line, Row& out) const { _screen.lineAt(line, out); }
    // Direct access to a visible row (0 <= y < rows()).
    const Row& screenRow(int y) const { return _screen.row(y); }
    // Text of one line, trailing blanks removed; wide characters once, marks included.
    std::string lineText(int line) const { return terminal::lineText(_screen, line); }
    // The visible screen as text, one line per row joined with '\n', trailing blank
    // lines removed.
    std::string screenText() const { return terminal::screenText(_screen); }
    bool isAlternateScreen() const { return _screen.isAlternate(); }

    // ---- Cursor and modes ------------------------------------------------------
    int cursorX() const { return _screen.cursorX(); }
    int cursorY() const { return _screen.cursorY(); }
    bool cursorVisible() const { return _decoder.cursorVisible(); }
    CursorShape cursorShape() const { return _decoder.cursorShape(); }
    bool cursorBlinking() const { return _decoder.cursorBlinking(); }
    bool reverseVideo() const { return _decoder.reverseVideo(); }
    // Mode 2026: the host is in the middle of a frame; the view holds its paints (for a
    // bounded time) so a half-drawn screen is never shown.
    bool synchronizedUpdate() const { return _decoder.synchronizedUpdate(); }
    const InputModes& inputModes() const { return _decoder.inputModes(); }
    bool mouseReporting() const { return _decoder.inputModes().mouse != MouseTracking::Off; }
    const std::string& title() const { return _decoder.title(); }
    // URI of hyperlink id (Cell::link), or "" for 0 or unknown ids.
    const std::string& hyperlink(uint16_t id) const { return _decoder.hyperlink(id); }

    // ---- Damage ----------------------------------------------------------------
    // Fills `rows` with one flag per visible row (1 = changed since the last call) and
    // clears the damage. Returns false when nothing changed.
    bool takeDamage(std::vector<uint8_t>& rows) { return _screen.takeDamage(rows); }
    bool hasDamage() const { return _screen.hasDamage(); }
    void markAllDirty() { _screen.markAllDirty(); }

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
    std::string textBetween(TextPoint start, TextPoint end) const {
        return terminal::textBetween(_screen, start, end);
    }
    // The word around `p` (letters, digits and characters common in paths and URLs).
    TextRange wordAt(TextPoint p) const { return terminal::wordAt(_screen, p); }
    // The whole logical line (following wraps) around `p`.
    TextRange lineAtPoint(TextPoint p) const { return terminal::lineAtPoint(_screen, p); }
    // Every occurrence of `needle` (UTF-8) in scroll-back and screen, oldest first,
    // matching across wrapped rows; case-insensitive unless asked otherwise.
    std::vector<TextRange> find(std::string_view needle, bool caseSensitive = false) const {
        return terminal::find(_screen, needle, caseSensitive);
    }

    // Colours reported to colour queries (OSC 4/10/11/12); the view sets its theme here.
    // Values are 0xRRGGBB.
    void setReportedColors(const std::array<uint32_t, 256>& palette, uint32_t fg, uint32_t bg,
                           uint32_t cursor) {
        _decoder.setReportedColors(palette, fg, bg, cursor);
    }

    size_t scrollbackMemoryBytes() const { return _screen.scrollback().memoryBytes(); }

private:
    // DecoderEvents: to the callbacks above.
    void reply(std::string bytes) override;
    void bell() override;
    void titleChanged(const std::string& title) override;
    void clipboardWrite(std::string_view targets, std::string_view base64) override;

    bool _discardLines = true;
    Screen _screen;
    ControlDecoder _decoder{_screen, *this};
    Parser _parser{_decoder};
    Parser _localParser{_decoder};
};

} // namespace velmor::terminal
