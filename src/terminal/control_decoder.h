#pragma once
// ControlDecoder: the meaning of what the parser reads. It receives printable text,
// C0 controls and the ESC, CSI and OSC sequences (ParserHandler) and turns them into
// operations on a Screen, into state that is not the screen's (the terminal's modes,
// the input modes, the cursor's look, the title, hyperlinks, the reported colours) and
// into reports for the host (device attributes, status and cursor reports, mode
// queries, colour queries), which go out through DecoderEvents.
//
// Text goes to the screen unchanged and in whole runs: the hot paths of printing are
// the screen's, one call per run. Unknown or malformed sequences are ignored; no input
// makes it throw. Hostile values are bounded before they reach the screen (counts by
// the screen's size, titles and links by their lengths, the link table by its size).
//
// Events run synchronously inside the parser's call; they must not feed the parser
// again. Not thread-safe; owned by its TerminalModel with the Screen it acts on.

#include "terminal/input.h"
#include "terminal/parser.h"
#include "terminal/screen.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::terminal {

enum class CursorShape : uint8_t { Block, Underline, Bar };

// What the decoder hands to its owner.
class DecoderEvents {
public:
    virtual ~DecoderEvents() = default;
    virtual void reply(std::string bytes) = 0; // bytes for the host
    virtual void bell() = 0;
    virtual void titleChanged(const std::string& title) = 0;
    // OSC 52 writes: targets as given, payload still Base64.
    virtual void clipboardWrite(std::string_view targets, std::string_view base64) = 0;
};

class ControlDecoder final : public ParserHandler {
public:
    ControlDecoder(Screen& screen, DecoderEvents& events);

    // ---- State of the terminal that is not on the screen --------------------------
    const InputModes& inputModes() const { return _input; }
    bool cursorVisible() const { return _modes.cursorVisible; }
    CursorShape cursorShape() const { return _cursorShape; }
    bool cursorBlinking() const { return _cursorBlink; }
    bool reverseVideo() const { return _modes.reverseVideo; }
    bool synchronizedUpdate() const { return _modes.synchronizedUpdate; }
    const std::string& title() const { return _title; }
    // URI of hyperlink id (Cell::link), or "" for 0 or unknown ids.
    const std::string& hyperlink(uint16_t id) const;
    // Colours given in answer to colour queries (OSC 4/10/11/12), 0xRRGGBB.
    void setReportedColors(const std::array<uint32_t, 256>& palette, uint32_t fg, uint32_t bg,
                           uint32_t cursor);

    // ---- ParserHandler -------------------------------------------------------------
    void printAscii(const char* text, size_t length) override;
    void print(const char32_t* text, size_t length) override;
    void execute(char32_t control) override;
    void escDispatch(std::string_view intermediates, char final) override;
    void csiDispatch(const CsiParams& params, char leader, std::string_view intermediates,
                     char final) override;
    void oscDispatch(std::string_view data, bool bel) override;

private:
    struct Modes {
        bool reverseVideo = false;
        bool cursorVisible = true;
        bool altScroll = false;
        bool synchronizedUpdate = false;
        bool allowColumnSwitch = false; // mode 40: DECCOLM (mode 3) takes effect
    };

    void setMode(int mode, bool privateMode, bool on);
    int modeState(int mode, bool privateMode) const; // DECRQM: 1 set, 2 reset, 0 unknown
    void softReset();
    void fullReset();
    uint16_t internLink(std::string_view uri);

    Screen& _screen;
    DecoderEvents& _events;
    Modes _modes;
    InputModes _input;
    CursorShape _cursorShape = CursorShape::Block;
    bool _cursorBlink = false;
    std::string _title;
    std::vector<std::string> _links{std::string()};
    std::unordered_map<std::string, uint16_t> _linkIds;
    std::array<uint32_t, 256> _palette{};
    uint32_t _reportFg = 0xD9E4F2, _reportBg = 0x0A111A, _reportCursor = 0x8DBBFF;
};

// Applies the parameters of an SGR sequence (CSI ... m) to `pen`: attributes, the 16,
// 256 and 24-bit colours in both the ';' and ':' forms, underline styles. The pen's
// link is kept; unknown values are skipped.
void applySgr(const CsiParams& params, Style& pen);

} // namespace velmor::terminal
