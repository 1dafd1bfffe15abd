#pragma once
// UTF-8 decoding and encoding for the terminal engine.
//
// Utf8Decoder is a streaming decoder: a character split across two writes is joined,
// and every malformed sequence (stray continuation byte, overlong form, surrogate,
// value above U+10FFFF, truncated sequence) yields exactly one U+FFFD per maximal
// invalid subpart, so one bad byte never swallows the good text after it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::terminal {

constexpr char32_t kReplacementChar = 0xFFFD;

class Utf8Decoder {
public:
    // Feeds one byte. Returns true and sets `out` when a character is complete.
    // A byte that both ends a bad sequence and starts a new one is handled by
    // returning the U+FFFD first: the caller must then feed the same byte again,
    // which `reprocess()` tells it.
    bool feed(uint8_t byte, char32_t& out);
    bool reprocess() const { return _reprocess; }
    // True while a multi-byte sequence is incomplete.
    bool pending() const { return _need != 0; }
    void reset() { _need = 0, _cp = 0, _reprocess = false; }

private:
    char32_t _cp = 0;
    uint8_t _need = 0;                    // continuation bytes still expected
    uint8_t _lower = 0x80, _upper = 0xBF; // allowed range of the next continuation byte
    bool _reprocess = false;
};

// Writes the UTF-8 form of `cp` (U+FFFD for surrogates and values out of range) to
// `out`, which has room for 4 bytes; returns the number of bytes written.
inline int encodeUtf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacementChar;
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values out of range).
inline void appendUtf8(std::string& out, char32_t cp) {
    char buf[4];
    out.append(buf, size_t(encodeUtf8(buf, cp)));
}
std::string toUtf8(const std::u32string& text);

} // namespace velmor::terminal
