#pragma once
// Reflow of the main screen on a resize: its rows and the scroll-back are joined into
// logical lines (following the rows' wrapped flags) and cut again at the new width, a
// wide character never split across rows. The cursor keeps its place in the text; a
// screen that gains rows takes whole logical lines back from the scroll-back, and one
// that loses them pushes its top lines there (never the cursor's row). Scroll-back
// lines that still fit move over as stored, without being decoded.

#include "terminal/grid.h"
#include "terminal/scrollback.h"

namespace velmor::terminal {

// Rewraps `main` (oldCols x oldRows) and `scrollback` to newCols x newRows (both at
// least 1); `cursorX`/`cursorY`, the main screen's cursor, are moved with the text.
// `main` is left with newRows rows of newCols cells; absolute line numbers go on from
// the lines that were ever pushed before the scroll-back's oldest.
void reflowMain(Grid& main, Scrollback& scrollback, int oldCols, int oldRows, int newCols, int newRows,
                int& cursorX, int& cursorY);

} // namespace velmor::terminal
