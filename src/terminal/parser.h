#pragma once
// The escape-sequence parser: the DEC/ANSI state machine (ground, escape, CSI, OSC,
// DCS, SOS/PM/APC, with their entry/param/intermediate/ignore states) over UTF-8 input.
//
// Input is decoded as UTF-8 on the way in (split characters carry across calls,
// malformed bytes become U+FFFD). Code points U+0080..U+009F are not C1 controls: they
// are dropped in every state, so sequences start only with ESC. In the ground state runs of printable ASCII are handed over whole (printAscii), which is
// what makes plain output fast; other printable characters arrive in batches (print).
//
// Limits keep hostile input bounded: at most 32 parameters (sub-parameters included;
// extra ones are dropped), parameter values clamp at 65535, two intermediates (a
// sequence with more is ignored), OSC strings of at most kMaxOscBytes (a longer one is
// dropped whole), DCS contents ignored. The parser never throws and never allocates
// after the OSC buffer has grown.
//
// Not thread-safe; lives with its TerminalModel.

#include "terminal/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::terminal {

// Numeric parameters of a CSI sequence: top-level parameters separated by ';', each
// with optional sub-parameters separated by ':'.
class CsiParams {
public:
    static constexpr int kMax = 32;
    static constexpr int32_t kOmitted = -1;

    int size() const { return _top; }
    // Top-level parameter i, or `def` when it is missing or omitted.
    int get(int i, int def) const {
        if (i >= _top || _values[_first[i]] == kOmitted)
            return def;
        return _values[_first[i]];
    }
    // Like get(), and 0 also means `def` (cursor movements, counts).
    int count(int i, int def = 1) const {
        const int v = get(i, def);
        return v == 0 ? def : v;
    }
    // Number of sub-parameters after top-level parameter i (0 when it has no ':').
    int subCount(int i) const { return (i + 1 < _top ? _first[i + 1] : _n) - _first[i] - 1; }
    // Sub-parameter j (1-based: 1 is the first after ':') of top-level parameter i.
    int sub(int i, int j, int def) const {
        if (j > subCount(i))
            return def;
        const int v = _values[_first[i] + j];
        return v == kOmitted ? def : v;
    }

    // Building, used by the parser.
    void clear() { _n = 0, _top = 0, _digits = false, _nextSub = false; }
    void digit(int d);
    void separator(bool sub);
    void finish();

private:
    void open(bool sub);
    std::array<int32_t, kMax> _values{};
    std::array<uint8_t, kMax> _first{}; // index in _values of each top-level parameter
    int _n = 0, _top = 0;
    bool _digits = false;  // a slot for the current value exists
    bool _nextSub = false; // the next value follows ':'
};

// Callbacks of the parser; TerminalModel implements them.
class ParserHandler {
public:
    virtual ~ParserHandler() = default;
    virtual void printAscii(const char* text, size_t length) = 0; // bytes 0x20..0x7E
    virtual void print(const char32_t* text, size_t length) = 0;  // printable, not only ASCII
    virtual void execute(char32_t control) = 0;                   // C0 controls
    // `intermediates` holds 0..2 characters from 0x20..0x2F.
    virtual void escDispatch(std::string_view intermediates, char final) = 0;
    // `leader` is the private marker ('?', '>', '<', '=') or 0.
    virtual void csiDispatch(const CsiParams& params, char leader, std::string_view intermediates,
                             char final) = 0;
    // OSC text between "ESC ]" and its terminator; `bel` tells whether BEL ended it
    // (replies use the same terminator).
    virtual void oscDispatch(std::string_view data, bool bel) = 0;
};

class Parser {
public:
    static constexpr size_t kMaxOscBytes = 4u << 20;

    explicit Parser(ParserHandler& handler) : _handler(handler) {}

    // Parses all of `data`. State (including half a UTF-8 character) carries over to
    // the next call, so input may be split anywhere.
    void feed(const char* data, size_t length);
    void reset();
    // In the ground state with no character half decoded: the next byte starts afresh.
    bool idle() const { return _state == State::Ground && !_utf8.pending(); }

private:
    enum class State : uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };

    void process(char32_t cp);
    void enter(State s);
    void collect(char c);
    void flushPrint();
    void oscEnd(bool bel);

    ParserHandler& _handler;
    Utf8Decoder _utf8;
    State _state = State::Ground;
    CsiParams _params;
    char _leader = 0;
    char _intermediates[3] = {};
    uint8_t _nIntermediates = 0;
    bool _tooManyIntermediates = false;
    std::string _osc;
    bool _oscOverflow = false;
    char32_t _printBuf[256];
    size_t _printLen = 0;
};

} // namespace velmor::terminal
