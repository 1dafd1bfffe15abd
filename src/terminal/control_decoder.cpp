#include "terminal/control_decoder.h"

#include "terminal/palette.h"

#include <algorithm>
#include <cstdio>

namespace velmor::terminal {

namespace {

constexpr size_t kMaxLinks = 65535;
constexpr size_t kMaxUriBytes = 8192;
constexpr size_t kMaxTitleBytes = 4096;

const std::array<uint32_t, 16> kThemeBase = {0x151E29, 0xFF7A90, 0x4FE3C1, 0xF6C177, 0x6EA8FF, 0xC4A7FF,
                                             0x79E6E6, 0xD9E4F2, 0x4A5B70, 0xFF9AAF, 0x7DF5D8, 0xFFD9A0,
                                             0x9CC4FF, 0xDCC7FF, 0xA5F2F2, 0xFFFFFF};

std::string rgbSpec(uint32_t c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", (c >> 16) & 0xFF, (c >> 16) & 0xFF,
                  (c >> 8) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c & 0xFF);
    return buf;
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

} // namespace

ControlDecoder::ControlDecoder(Screen& screen, DecoderEvents& events) : _screen(screen), _events(events) {
    _palette = makePalette(kThemeBase);
}

// ---- Text and C0 controls --------------------------------------------------------

void ControlDecoder::printAscii(const char* text, size_t length) {
    _screen.printAscii(text, length);
}

void ControlDecoder::print(const char32_t* text, size_t length) {
    _screen.print(text, length);
}

void ControlDecoder::execute(char32_t c) {
    switch (c) {
    case 0x07:
        _events.bell();
        break;
    case 0x08:
        _screen.backspace();
        break;
    case 0x09:
        _screen.tab(1);
        break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
        _screen.feedLine();
        if (_input.newLine)
            _screen.carriageReturn();
        break;
    case 0x0D:
        _screen.carriageReturn();
        break;
    case 0x0E:
        _screen.shiftCharset(1);
        break;
    case 0x0F:
        _screen.shiftCharset(0);
        break;
    default:
        break;
    }
}

// ---- ESC -------------------------------------------------------------------------

void ControlDecoder::escDispatch(std::string_view im, char final) {
    if (im.empty()) {
        switch (final) {
        case '7':
            _screen.saveCursor();
            break;
        case '8':
            _screen.restoreCursor();
            break;
        case 'D':
            _screen.lineFeed();
            break;
        case 'E':
            _screen.lineFeed();
            _screen.carriageReturn();
            break;
        case 'H':
            _screen.setTabStop();
            break;
        case 'M':
            _screen.reverseIndex();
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
        if (i == '#' && final == '8')
            _screen.alignmentTest();
        else if (i >= '(' && i <= '+')
            _screen.designateCharset(i - '(', final == '0');
    }
}

// ---- CSI -------------------------------------------------------------------------

void ControlDecoder::csiDispatch(const CsiParams& p, char leader, std::string_view im, char final) {
    Screen& s = _screen;
    if (final == 'm' && leader == 0 && im.empty()) { // the most frequent by far
        applySgr(p, s.pen());
        return;
    }
    if (!im.empty()) {
        if (im == " " && final == 'q' && leader == 0) { // DECSCUSR
            const int shape = p.get(0, 0);
            _cursorBlink = shape == 0 || shape == 1 || shape == 3 || shape == 5;
            _cursorShape = shape <= 2   ? CursorShape::Block
                           : shape <= 4 ? CursorShape::Underline
                                        : CursorShape::Bar;
            s.markCursorRowDirty();
        } else if (im == "!" && final == 'p') {
            softReset();
        } else if (im == "$" && final == 'p' && (leader == 0 || leader == '?')) { // DECRQM
            const int mode = p.get(0, 0);
            const int state = modeState(mode, leader == '?');
            _events.reply(std::string("\x1b[") + (leader == '?' ? "?" : "") + std::to_string(mode) + ';' +
                          std::to_string(state) + "$y");
        }
        return;
    }
    if (leader == '>') {
        if (final == 'c' && p.get(0, 0) == 0)
            _events.reply("\x1b[>1;10;0c");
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
            s.eraseDisplay(p.get(0, 0));
            break;
        case 'K':
            s.eraseLine(p.get(0, 0));
            break;
        case 'n':
            if (p.get(0, 0) == 6) {
                const int row = s.cursorY() + 1 - s.originTop();
                _events.reply("\x1b[?" + std::to_string(row) + ';' + std::to_string(s.cursorX() + 1) + ";1R");
            }
            break;
        default:
            break;
        }
        return;
    }
    if (leader != 0)
        return;

    switch (final) {
    case '@':
        s.insertBlanks(p.count(0));
        break;
    case 'A':
        s.cursorUp(p.count(0));
        break;
    case 'B':
        s.cursorDown(p.count(0));
        break;
    case 'C':
    case 'a':
        s.cursorForward(p.count(0));
        break;
    case 'D':
        s.cursorBackward(p.count(0));
        break;
    case 'E':
        s.cursorDown(p.count(0));
        s.carriageReturn();
        break;
    case 'F':
        s.cursorUp(p.count(0));
        s.carriageReturn();
        break;
    case 'G':
    case '`':
        s.setColumn(p.count(0) - 1);
        break;
    case 'H':
    case 'f':
        s.moveTo(p.count(1) - 1, p.count(0) - 1);
        break;
    case 'I':
        s.tab(std::min(p.count(0), s.cols()));
        break;
    case 'J':
        s.eraseDisplay(p.get(0, 0));
        break;
    case 'K':
        s.eraseLine(p.get(0, 0));
        break;
    case 'L':
        s.insertLines(p.count(0));
        break;
    case 'M':
        s.deleteLines(p.count(0));
        break;
    case 'P':
        s.deleteChars(p.count(0));
        break;
    case 'S':
        s.scrollUp(p.count(0));
        break;
    case 'T':
        if (p.size() <= 1)
            s.scrollDown(p.count(0));
        break;
    case 'X':
        s.eraseChars(p.count(0));
        break;
    case 'Z':
        s.backTab(std::min(p.count(0), s.cols()));
        break;
    case 'b':
        s.repeatLast(p.count(0));
        break;
    case 'c':
        if (p.get(0, 0) == 0)
            _events.reply("\x1b[?62;22c");
        break;
    case 'd':
        s.moveTo(s.cursorX(), p.count(0) - 1);
        break;
    case 'e':
        s.moveTo(s.cursorX(), s.cursorY() - s.originTop() + p.count(0));
        break;
    case 'g':
        if (p.get(0, 0) == 0)
            s.clearTabStop();
        else if (p.get(0, 0) == 3)
            s.clearAllTabStops();
        break;
    case 'h':
    case 'l':
        for (int i = 0; i < p.size(); ++i)
            setMode(p.get(i, 0), false, final == 'h');
        break;
    case 'm':
        applySgr(p, s.pen());
        break;
    case 'n':
        if (p.get(0, 0) == 5) {
            _events.reply("\x1b[0n");
        } else if (p.get(0, 0) == 6) {
            const int row = s.cursorY() + 1 - s.originTop();
            _events.reply("\x1b[" + std::to_string(row) + ';' + std::to_string(s.cursorX() + 1) + 'R');
        }
        break;
    case 'r': {
        const int top = p.count(0, 1) - 1;
        const int bottom = std::min(p.count(1, s.rows()), s.rows()) - 1;
        if (top < bottom) {
            s.setScrollRegion(top, bottom);
            s.moveTo(0, 0);
        }
        break;
    }
    case 's':
        if (p.size() == 0)
            s.saveCursor();
        break;
    case 'u':
        if (p.size() == 0)
            s.restoreCursor();
        break;
    case 't':
        switch (p.get(0, 0)) {
        case 14:
            _events.reply("\x1b[4;" + std::to_string(s.pixelHeight()) + ';' + std::to_string(s.pixelWidth()) +
                          't');
            break;
        case 16:
            _events.reply("\x1b[6;" + std::to_string(s.pixelHeight() / s.rows()) + ';' +
                          std::to_string(s.pixelWidth() / s.cols()) + 't');
            break;
        case 18:
            _events.reply("\x1b[8;" + std::to_string(s.rows()) + ';' + std::to_string(s.cols()) + 't');
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

// ---- Modes -----------------------------------------------------------------------

void ControlDecoder::setMode(int mode, bool priv, bool on) {
    Screen& s = _screen;
    if (!priv) {
        if (mode == 4)
            s.setInsertMode(on);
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
            s.eraseDisplay(2);
            s.setScrollRegion(0, s.rows() - 1);
            s.moveTo(0, 0);
        }
        break;
    case 5:
        if (_modes.reverseVideo != on)
            s.markAllDirty();
        _modes.reverseVideo = on;
        break;
    case 6:
        s.setOriginMode(on);
        s.moveTo(0, 0);
        break;
    case 7:
        s.setAutowrap(on);
        break;
    case 9:
        _input.mouse = on ? MouseTracking::X10 : MouseTracking::Off;
        break;
    case 12:
        _cursorBlink = on;
        break;
    case 25:
        _modes.cursorVisible = on;
        s.markCursorRowDirty();
        break;
    case 40:
        _modes.allowColumnSwitch = on;
        break;
    case 47:
        s.switchTo(on, false);
        break;
    case 1047:
        if (!on && s.isAlternate())
            s.clearAlternate();
        s.switchTo(on, false);
        break;
    case 1048:
        if (on)
            s.saveCursor();
        else
            s.restoreCursor();
        break;
    case 1049:
        if (on) {
            // Entering again while on the alternate screen clears it again; the cursor
            // is saved in the alternate screen's slot then, so leaving still restores
            // the one saved on the main screen.
            s.saveCursor();
            s.switchTo(true, true);
        } else {
            // Leaving restores the cursor even when already on the main screen.
            s.switchTo(false, false);
            s.restoreCursor();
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

int ControlDecoder::modeState(int mode, bool priv) const {
    auto state = [](bool on) {
        return on ? 1 : 2;
    };
    if (!priv) {
        if (mode == 4)
            return state(_screen.insertMode());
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
        return state(_screen.originMode());
    case 7:
        return state(_screen.autowrap());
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
        return state(_screen.isAlternate());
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

void ControlDecoder::softReset() {
    _modes.cursorVisible = true;
    _input.applicationKeypad = false;
    _input.applicationCursor = false;
    _screen.softReset();
}

void ControlDecoder::fullReset() {
    _screen.fullReset();
    _modes = Modes{};
    _input = InputModes{};
    _cursorShape = CursorShape::Block;
    _cursorBlink = false;
}

// ---- OSC -------------------------------------------------------------------------

uint16_t ControlDecoder::internLink(std::string_view uri) {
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

const std::string& ControlDecoder::hyperlink(uint16_t id) const {
    return id < _links.size() ? _links[id] : _links[0];
}

void ControlDecoder::setReportedColors(const std::array<uint32_t, 256>& palette, uint32_t fg, uint32_t bg,
                                       uint32_t cursor) {
    _palette = palette;
    _reportFg = fg, _reportBg = bg, _reportCursor = cursor;
}

void ControlDecoder::oscDispatch(std::string_view data, bool bel) {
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
            _events.titleChanged(_title);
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
                _events.reply("\x1b]4;" + std::to_string(idx) + ';' + rgbSpec(_palette[size_t(idx)]) +
                              terminator);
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
        _screen.pen().link = internLink(rest.substr(s + 1));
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
                _events.reply("\x1b]" + std::to_string(k) + ';' + rgbSpec(value) + terminator);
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
        _events.clipboardWrite(rest.substr(0, s), payload);
        break;
    }
    default:
        break;
    }
}

} // namespace velmor::terminal
