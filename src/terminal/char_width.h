#pragma once
// Display width of a character in cells, from utf8proc's Unicode tables:
// 0 for combining marks and other zero-width characters (they join the previous
// cell), 2 for East Asian wide characters and emoji, 1 otherwise. Control characters
// are never printed and are not asked about. Thread-safe; the BMP table is built once
// on first use.

namespace velmor::terminal {

int charWidth(char32_t cp);

} // namespace velmor::terminal
