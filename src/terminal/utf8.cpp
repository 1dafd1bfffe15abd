#include "terminal/utf8.h"

namespace velmor::terminal {

bool Utf8Decoder::feed(uint8_t b, char32_t& out) {
    _reprocess = false;
    if (_need == 0) {
        if (b < 0x80) {
            out = b;
            return true;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            _need = 1, _cp = b & 0x1F, _lower = 0x80, _upper = 0xBF;
        } else if (b >= 0xE0 && b <= 0xEF) {
            _need = 2, _cp = b & 0x0F;
            _lower = b == 0xE0 ? 0xA0 : 0x80; // no overlongs
            _upper = b == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            _need = 3, _cp = b & 0x07;
            _lower = b == 0xF0 ? 0x90 : 0x80;
            _upper = b == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        } else {
            out = kReplacementChar; // C0, C1, F5..FF, stray continuation byte
            return true;
        }
        return false;
    }
    if (b < _lower || b > _upper) {
        // The sequence so far is a maximal invalid subpart; this byte starts afresh.
        _need = 0;
        _reprocess = true;
        out = kReplacementChar;
        return true;
    }
    _lower = 0x80, _upper = 0xBF;
    _cp = (_cp << 6) | (b & 0x3F);
    if (--_need == 0) {
        out = _cp;
        return true;
    }
    return false;
}

std::string toUtf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        appendUtf8(out, c);
    return out;
}

} // namespace velmor::terminal
