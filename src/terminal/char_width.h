#pragma once
// Display width of a character in cells, from utf8proc's Unicode tables and a short
// local table of exceptions (see char_width.cpp): 0 for combining marks, format and
// other default-ignorable characters and the Hangul vowel and final-consonant jamo
// (they join the previous cell), 2 for East Asian Wide and Fullwidth characters
// (emoji included), 1 otherwise. The widths follow the ones hosts' C libraries use,
// so columns laid out by programs line up. Control characters are never printed and
// are not asked about. Thread-safe; the BMP table is built once on first use.

#include <cstdint>

namespace velmor::terminal {

int charWidth(char32_t cp);

// The BMP table itself, for loops over many characters: entry cp is charWidth(cp) for
// U+0300..U+FFFF (below U+0300 every printable character is 1).
const uint8_t* bmpWidths();

} // namespace velmor::terminal
