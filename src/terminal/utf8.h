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

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values out of range).
void appendUtf8(std::string& out, char32_t cp);
std::string toUtf8(const std::u32string& text);

} // namespace velmor::terminal
