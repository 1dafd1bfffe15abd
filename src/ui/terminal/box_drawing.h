#pragma once
// Box-drawing (U+2500..U+256F, the common light, heavy, double and rounded forms) and
// block characters (U+2580..U+2593: halves, full block, shades), drawn as filled
// rectangles in the cell instead of taken from the font, so frames and bars join
// seamlessly across the terminal's taller-than-the-font line height.

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace velmor::ui {

// Draws `c` in the cell area `r` in `fg`; returns false (and draws nothing) for any
// character it does not draw itself.
bool drawBoxOrBlock(QPainter& p, char32_t c, const QRectF& r, const QColor& fg);

} // namespace velmor::ui
