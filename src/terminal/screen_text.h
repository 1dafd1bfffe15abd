#pragma once
// Reading a Screen back as text: one line, the visible screen, the text between two
// points (a selection), the word or logical line around a point, and search.
//
// Lines are numbered as in TerminalModel: 0..rows()-1 the visible rows of the active
// buffer, -1..-historySize() the scroll-back; points carry absolute numbers
// (Screen::firstVisibleAbsolute() + line), which stay valid while output scrolls in.
// Text is UTF-8: a wide character once, combining marks after their base, blanks as
// spaces, trailing blanks of a line trimmed. Rows joined by a wrap read as one line.
//
// Pure functions of the screen they are given; they never change it.

#include "terminal/screen.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::terminal {

// A position in absolute line numbers (see above) and a column.
struct TextPoint {
    int64_t line = 0;
    int col = 0;
    auto operator<=>(const TextPoint&) const = default;
};

// A search hit or a word: from `start` to `end` inclusive.
struct TextRange {
    TextPoint start, end;
    bool operator==(const TextRange&) const = default;
};

// Text of one line, trailing blanks removed.
std::string lineText(const Screen& screen, int line);
// The visible rows joined with '\n', trailing blank lines removed.
std::string screenText(const Screen& screen);
// Text between two absolute points (inclusive, in either order); rows joined with '\n'
// unless the earlier row wrapped.
std::string textBetween(const Screen& screen, TextPoint start, TextPoint end);
// The word around `p`: letters, digits and characters common in paths and URLs; any
// other symbol is a word of its own kind, blanks another.
TextRange wordAt(const Screen& screen, TextPoint p);
// The whole logical line (following wraps) around `p`.
TextRange lineAtPoint(const Screen& screen, TextPoint p);
// Every occurrence of `needle` (UTF-8) in scroll-back and screen, oldest first,
// matching across wrapped rows; case-insensitive unless asked otherwise.
std::vector<TextRange> find(const Screen& screen, std::string_view needle, bool caseSensitive);

} // namespace velmor::terminal
