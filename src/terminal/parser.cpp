#include "terminal/parser.h"

#include "terminal/byte_scan.h"

#include <algorithm>

namespace velmor::terminal {

// ---- CsiParams ------------------------------------------------------------------

// _digits doubles as "a slot for the current value exists"; a slot beyond kMax is
// tracked by _n == kMax with _digits set, so its digits are swallowed.
void CsiParams::open(bool sub) {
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

void CsiParams::digit(int d) {
    if (!_digits)
        open(_nextSub);
    if (_n > kMax)
        return;
    int32_t& v = _values[_n - 1];
    v = v == kOmitted ? d : std::min<int32_t>(v * 10 + d, 65535);
}

void CsiParams::separator(bool sub) {
    if (!_digits)
        open(_nextSub);
    if (_n > kMax)
        _n = kMax;
    _digits = false;
    _nextSub = sub;
}

void CsiParams::finish() {
    if (_n > kMax)
        _n = kMax;
    if (_n > 0 && !_digits)
        open(_nextSub); // a trailing separator leaves one omitted value
    if (_n > kMax)
        _n = kMax;
}

// ---- Parser ---------------------------------------------------------------------

namespace {
constexpr char32_t ESC = 0x1B;

// Length of the well-formed multi-byte UTF-8 character at p (0 when it is not one or
// is cut off by the end of the buffer), and its value.
inline size_t wellFormed(const unsigned char* p, size_t avail, char32_t& cp) {
    const unsigned char b = p[0];
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < avail && p[k] >= lo && p[k] <= hi;
    };
    if (b >= 0xC2 && b <= 0xDF) {
        if (!cont(1))
            return 0;
        cp = char32_t((b & 0x1F) << 6 | (p[1] & 0x3F));
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2))
            return 0;
        cp = char32_t((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2) || !cont(3))
            return 0;
        cp = char32_t((b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F));
        return 4;
    }
    return 0;
}

inline bool isC0(char32_t c) {
    return c < 0x20;
}
inline bool isC1(char32_t c) {
    return c >= 0x80 && c < 0xA0;
}
} // namespace

void Parser::reset() {
    _utf8.reset();
    _state = State::Ground;
    _params.clear();
    _osc.clear();
    _printLen = 0;
}

void Parser::enter(State s) {
    _state = s;
    switch (s) {
    case State::Escape:
    case State::CsiEntry:
    case State::DcsEntry:
        _params.clear();
        _leader = 0;
        _nIntermediates = 0;
        _tooManyIntermediates = false;
        break;
    case State::OscString:
        _osc.clear();
        _oscOverflow = false;
        break;
    default:
        break;
    }
}

void Parser::collect(char c) {
    if (_nIntermediates < 2)
        _intermediates[_nIntermediates++] = c;
    else
        _tooManyIntermediates = true;
}

void Parser::flushPrint() {
    if (_printLen) {
        _handler.print(_printBuf, _printLen);
        _printLen = 0;
    }
}

void Parser::oscEnd(bool bel) {
    if (!_oscOverflow)
        _handler.oscDispatch(_osc, bel);
    if (_osc.capacity() > 4096) {
        _osc.clear();
        _osc.shrink_to_fit(); // a huge clipboard write must not pin its buffer
    }
}

void Parser::feed(const char* data, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < length) {
        if (_state == State::Ground && !_utf8.pending()) {
            // Fast path: a run of printable ASCII goes to the grid in one call.
            size_t j = i + scan::printableRun(p + i, length - i);
            if (j > i) {
                flushPrint();
                _handler.printAscii(data + i, j - i);
                i = j;
                if (i == length)
                    break;
            }
            // Fast path: well-formed printable multi-byte characters, batched.
            char32_t cp;
            size_t n;
            bool any = false;
            while (i < length && p[i] >= 0xC2 && (n = wellFormed(p + i, length - i, cp)) != 0 && cp >= 0xA0) {
                _printBuf[_printLen++] = cp;
                if (_printLen == std::size(_printBuf))
                    flushPrint();
                i += n;
                any = true;
            }
            if (any)
                continue;
        }
        char32_t cp;
        const unsigned char b = p[i];
        if (b < 0x80 && !_utf8.pending()) {
            cp = b;
            ++i;
        } else {
            if (!_utf8.feed(b, cp)) {
                ++i;
                continue;
            }
            if (!_utf8.reprocess())
                ++i;
        }
        process(cp);
    }
    flushPrint();
}

void Parser::process(char32_t c) {
    // Transitions from any state.
    if (c == 0x18 || c == 0x1A) { // CAN, SUB: abort the sequence
        flushPrint();
        if (c == 0x1A)
            _handler.execute(c);
        _state = State::Ground;
        return;
    }
    if (c == ESC) {
        flushPrint();
        if (_state == State::OscString)
            oscEnd(false);
        enter(State::Escape);
        return;
    }
    // U+0080..U+009F decoded from UTF-8 are not controls: text that merely contains
    // them (a binary file sent to the screen) must not start sequences or move the
    // cursor. They have no glyph either, so they are dropped wherever they appear.
    if (isC1(c))
        return;

    switch (_state) {
    case State::Ground:
        if (isC0(c) || c == 0x7F) {
            flushPrint();
            if (c != 0x7F)
                _handler.execute(c);
            return;
        }
        _printBuf[_printLen++] = c;
        if (_printLen == std::size(_printBuf))
            flushPrint();
        return;

    case State::Escape:
        if (isC0(c)) {
            _handler.execute(c);
        } else if (c >= 0x20 && c <= 0x2F) {
            collect(char(c));
            _state = State::EscapeIntermediate;
        } else if (c == '[') {
            enter(State::CsiEntry);
        } else if (c == ']') {
            enter(State::OscString);
        } else if (c == 'P') {
            enter(State::DcsEntry);
        } else if (c == 'X' || c == '^' || c == '_') {
            _state = State::SosPmApcString;
        } else if (c >= 0x30 && c <= 0x7E) {
            _handler.escDispatch({}, char(c));
            _state = State::Ground;
        } else if (c != 0x7F) {
            _state = State::Ground; // a non-ASCII character ends the sequence
        }
        return;

    case State::EscapeIntermediate:
        if (isC0(c)) {
            _handler.execute(c);
        } else if (c >= 0x20 && c <= 0x2F) {
            collect(char(c));
        } else if (c >= 0x30 && c <= 0x7E) {
            if (!_tooManyIntermediates)
                _handler.escDispatch(std::string_view(_intermediates, _nIntermediates), char(c));
            _state = State::Ground;
        } else if (c != 0x7F) {
            _state = State::Ground;
        }
        return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
        if (isC0(c)) {
            _handler.execute(c);
            return;
        }
        if (c >= 0x40 && c <= 0x7E) {
            _params.finish();
            if (!_tooManyIntermediates)
                _handler.csiDispatch(_params, _leader, std::string_view(_intermediates, _nIntermediates),
                                     char(c));
            _state = State::Ground;
            return;
        }
        if (c >= 0x20 && c <= 0x2F) {
            collect(char(c));
            _state = State::CsiIntermediate;
            return;
        }
        if (c >= 0x30 && c <= 0x3F) {
            if (_state == State::CsiIntermediate) {
                _state = State::CsiIgnore;
            } else if (c <= '9') {
                _params.digit(int(c - '0'));
                _state = State::CsiParam;
            } else if (c == ';' || c == ':') {
                _params.separator(c == ':');
                _state = State::CsiParam;
            } else if (_state == State::CsiEntry) {
                _leader = char(c);
                _state = State::CsiParam;
            } else {
                _state = State::CsiIgnore;
            }
            return;
        }
        if (c != 0x7F)
            _state = State::CsiIgnore;
        return;

    case State::CsiIgnore:
        if (isC0(c))
            _handler.execute(c);
        else if (c >= 0x40 && c <= 0x7E)
            _state = State::Ground;
        return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
        // Device control strings are recognised so their contents never reach the
        // screen; none of them is acted upon.
        if (c >= 0x40 && c <= 0x7E)
            _state = State::DcsPassthrough;
        else if (c >= 0x20 && c <= 0x2F)
            _state = State::DcsIntermediate;
        else if (c >= 0x30 && c <= 0x3F)
            _state = _state == State::DcsIntermediate ? State::DcsIgnore : State::DcsParam;
        return;

    case State::DcsPassthrough:
    case State::DcsIgnore:
    case State::SosPmApcString:
        return; // ended only by ST (ESC \), CAN or SUB

    case State::OscString:
        if (c == 0x07) {
            oscEnd(true);
            _state = State::Ground;
        } else if (c >= 0x20) {
            if (_osc.size() + 4 > kMaxOscBytes)
                _oscOverflow = true;
            else
                appendUtf8(_osc, c);
        }
        return;
    }
}

} // namespace velmor::terminal
