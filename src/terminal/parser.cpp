#include "terminal/parser.h"

#include "terminal/byte_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmor::terminal {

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

size_t Parser::shortSequence(const unsigned char* p, size_t n) {
    // p[0] is ESC, read in the ground state. The forms taken here are those the state
    // machine would take through Escape, EscapeIntermediate, CsiEntry, CsiParam and
    // CsiIntermediate straight to a dispatch; any other byte on the way (a control, DEL,
    // a leader after parameters, a third intermediate, a non-ASCII byte) or the end of
    // the buffer leaves the whole sequence to the state machine. The intermediates are
    // handed over where they lie in `p`.
    if (n < 2)
        return 0;
    const auto view = [p](size_t from, size_t to) {
        return std::string_view(reinterpret_cast<const char*>(p) + from, to - from);
    };
    if (p[1] == '[') {
        size_t j = 2;
        char leader = 0;
        if (j < n && p[j] >= 0x3C && p[j] <= 0x3F)
            leader = char(p[j++]);
        // Values are read here and added whole, as digit(), separator() and finish()
        // would build them.
        _params.clear();
        int32_t value = 0;
        bool digits = false, sub = false;
        const size_t first = j;
        for (; j < n; ++j) {
            const unsigned d = unsigned(p[j]) - '0';
            if (d <= 9) {
                value = std::min<int32_t>(value * 10 + int32_t(d), 65535);
                digits = true;
            } else if (p[j] == ';' || p[j] == ':') {
                _params.add(digits ? value : CsiParams::kOmitted, sub);
                value = 0, digits = false;
                sub = p[j] == ':';
            } else {
                break;
            }
        }
        if (j > first)
            _params.add(digits ? value : CsiParams::kOmitted, sub);
        const size_t im = j;
        while (j < n && p[j] >= 0x20 && p[j] <= 0x2F)
            ++j;
        if (j - im > 2 || j >= n || p[j] < 0x40 || p[j] > 0x7E)
            return 0;
        flushPrint();
        _handler.csiDispatch(_params, leader, view(im, j), char(p[j]));
        return j + 1;
    }
    size_t j = 1;
    while (j < n && p[j] >= 0x20 && p[j] <= 0x2F)
        ++j;
    if (j > 3 || j >= n || p[j] < 0x30 || p[j] > 0x7E)
        return 0;
    const unsigned char final = p[j];
    if (j == 1 && (final == ']' || final == 'P' || final == 'X' || final == '^' || final == '_'))
        return 0; // strings
    flushPrint();
    _handler.escDispatch(view(1, j), char(final));
    return j + 1;
}

size_t Parser::batchMultibyte(const unsigned char* p, size_t i, size_t length) {
    const unsigned char* q = p + i;
    const unsigned char* const end = p + length;
    char32_t* out = _printBuf + _printLen;
    char32_t* const full = std::end(_printBuf);
    for (;;) {
        // Three bytes, the common case of text beyond Latin, read as one word: a lead
        // byte 1110xxxx, two continuation bytes, and a value that is neither overlong nor
        // a surrogate.
        while (end - q >= 3 && out != full) {
            uint32_t w;
            if (std::endian::native == std::endian::little && end - q >= 4) {
                std::memcpy(&w, q, sizeof w); // the fourth byte is masked off below
            } else {
                w = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16;
            }
            if ((w & 0xC0C0F0) != 0x8080E0)
                break;
            const auto cp = char32_t((w & 0x0F) << 12 | (w & 0x3F00) >> 2 | (w & 0x3F0000) >> 16);
            if (cp < 0x800 || cp - 0xD800 < 0x800)
                break;
            *out++ = cp;
            q += 3;
        }
        if (out == full) {
            _printLen = size_t(out - _printBuf);
            flushPrint();
            out = _printBuf;
            continue;
        }
        if (q == end)
            break;
        if (*q >= 0x20 && *q < 0x7F) {
            // A short run of printable ASCII between other characters joins the batch
            // (see ground()); a longer one is left to go to the grid whole.
            const size_t run = scan::printableRun(q, size_t(end - q));
            if (out == _printBuf || run > kShortAsciiRun || run > size_t(full - out))
                break;
            for (size_t k = 0; k < run; ++k)
                *out++ = q[k];
            q += run;
            continue;
        }
        // Any other length, one character.
        char32_t cp;
        size_t n;
        if (*q < 0xC2 || (n = wellFormed(q, size_t(end - q), cp)) == 0 || cp < 0xA0)
            break;
        *out++ = cp;
        q += n;
    }
    _printLen = size_t(out - _printBuf);
    return size_t(q - p);
}

size_t Parser::ground(const unsigned char* p, size_t i, size_t length) {
    const char* data = reinterpret_cast<const char*>(p);
    while (i < length) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) {
            // A run of printable ASCII goes to the grid in one call; a short one between
            // other characters joins their batch instead, as a call costs more than the
            // few characters it carries.
            const size_t j = i + scan::printableRun(p + i, length - i);
            if (_printLen > 0 && j - i <= kShortAsciiRun && _printLen + (j - i) <= std::size(_printBuf)) {
                for (; i < j; ++i)
                    _printBuf[_printLen++] = p[i];
            } else {
                flushPrint();
                _handler.printAscii(data + i, j - i);
                i = j;
            }
        } else if (b >= 0xC2) {
            const size_t from = i;
            i = batchMultibyte(p, i, length);
            if (i == from)
                return i;
        } else if (b == ESC) {
            const size_t k = shortSequence(p + i, length - i);
            if (k == 0)
                return i;
            i += k;
        } else if (b < 0x20 && b != 0x18 && b != 0x1A) {
            flushPrint();
            _handler.execute(b);
            ++i;
        } else {
            return i;
        }
    }
    return i;
}

void Parser::feed(const char* data, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < length) {
        if (_state == State::Ground && !_utf8.pending()) {
            i = ground(p, i, length);
            if (i == length)
                break;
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
