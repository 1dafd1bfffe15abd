#pragma once
// The escape-sequence parser: the DEC/ANSI state machine (ground, escape, CSI, OSC,
// DCS, SOS/PM/APC, with their entry/param/intermediate/ignore states) over UTF-8 input.
//
// Input is decoded as UTF-8 on the way in (split characters carry across calls,
// malformed bytes become U+FFFD). Code points U+0080..U+009F are not C1 controls: they
// are dropped in every state, so sequences start only with ESC.
//
// Fast paths, each giving exactly what the state machine gives: in the ground state
// runs of printable ASCII are handed over whole (printAscii), other printable
// characters arrive in batches (print) that short ASCII runs between them join, C0
// controls go straight to execute, and a complete escape or CSI sequence of the common
// forms is read in one pass and dispatched. Anything else (a sequence cut off by the
// end of the buffer included) goes through the state machine byte by byte.
//
// Limits keep hostile input bounded: at most 32 parameters (sub-parameters included;
// extra ones are dropped), parameter values clamp at 65535, two intermediates (a
// sequence with more is ignored), OSC strings of at most kMaxOscBytes (a longer one is
// dropped whole), DCS contents ignored. The parser never throws and never allocates
// after the OSC buffer has grown.
//
// Not thread-safe; lives with its TerminalModel.

#include "terminal/utf8.h"

#include <algorithm>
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

    // Building, used by the parser (inline: each byte of a parameter is one call).
    void clear() { _n = 0, _top = 0, _digits = false, _nextSub = false; }
    void digit(int d) {
        if (!_digits)
            open(_nextSub);
        if (_n > kMax)
            return;
        int32_t& v = _values[_n - 1];
        v = v == kOmitted ? d : std::min<int32_t>(v * 10 + d, 65535);
    }
    void separator(bool sub) {
        if (!_digits)
            open(_nextSub);
        if (_n > kMax)
            _n = kMax;
        _digits = false;
        _nextSub = sub;
    }
    // Appends one whole value (kOmitted for none), after ':' when `sub`: what its digits
    // and the separator after them give, for a caller that has read them itself.
    void add(int32_t value, bool sub) {
        if (_n >= kMax)
            return;
        _values[_n] = value;
        if (!sub || _top == 0)
            _first[_top++] = uint8_t(_n);
        ++_n;
    }
    void finish() {
        if (_n > kMax)
            _n = kMax;
        if (_n > 0 && !_digits)
            open(_nextSub); // a trailing separator leaves one omitted value
        if (_n > kMax)
            _n = kMax;
    }

private:
    // _digits doubles as "a slot for the current value exists"; a slot beyond kMax is
    // tracked by _n == kMax with _digits set, so its digits are swallowed.
    void open(bool sub) {
        if (_n >= kMax) {
            _digits = true;
            _n = kMax + 1; // marks the overflow slot
            return;
        }
        _values[_n] = kOmitted;
        if (!sub || _top == 0)
            _first[_top++] = uint8_t(_n);
        ++_n;
        _digits = true;
    }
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

    // Dispatches the complete escape sequence of a common form at `p` (ESC and up to
    // two intermediates and a final, or a CSI sequence) and returns its length; 0 when
    // it is of another form or cut off, for the state machine to read.
    size_t shortSequence(const unsigned char* p, size_t n);
    // The fast paths of the ground state (see the top) from p[i] on; returns where the
    // state machine has to take over (`length` when it does not).
    size_t ground(const unsigned char* p, size_t i, size_t length);
    // Adds the well-formed printable multi-byte characters from p[i] on to the batch;
    // returns where the first other byte is.
    size_t batchMultibyte(const unsigned char* p, size_t i, size_t length);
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
    // Printable ASCII runs at most this long join a batch of other characters.
    static constexpr size_t kShortAsciiRun = 16;
    char32_t _printBuf[256];
    size_t _printLen = 0;
};

} // namespace velmor::terminal
