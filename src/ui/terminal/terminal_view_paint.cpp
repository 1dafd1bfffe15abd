// TerminalView's painting: the rows of the screen (or of the scroll-back while scrolled
// back) as runs of one style, their backgrounds, selection and search hits, text
// decorations and the cursor; the glyph cache and colour resolution they use.
//
// Runs of plain ASCII cells of one style are drawn as one prepared text in the fonts
// that never shape (so ligatures never merge cells); other characters one cell (two
// for wide ones) at a time, centred, with box-drawing and block characters drawn as
// rectangles. Only the rows the paint event's region touches are drawn.
#include "terminal/utf8.h"
#include "ui/terminal/box_drawing.h"
#include "ui/terminal/terminal_view.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace velmor::ui {

using namespace velmor::terminal;

namespace {

constexpr int kMaxGlyphCache = 16384;

QColor blend(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t),
                            float(a.greenF() * (1 - t) + b.greenF() * t),
                            float(a.blueF() * (1 - t) + b.blueF() * t));
}

QColor over(const QColor& base, const QColor& top) {
    return blend(base, QColor(top.rgb()), top.alphaF());
}

} // namespace

struct TerminalView::CellStyle {
    QColor fg, bg;
    int variant = 0;
    uint16_t decorations = 0; // underline style bits, strike, overline
    bool operator==(const CellStyle&) const = default;
};

const QFont& TerminalView::fontFor(int variant, bool ascii) const {
    return ascii ? _asciiFonts[size_t(variant)] : _fonts[size_t(variant)];
}

const QStaticText& TerminalView::staticText(const QString& text, int fontVariant) {
    const auto key = qMakePair(text, fontVariant);
    auto it = _glyphCache.find(key);
    if (it != _glyphCache.end())
        return *it;
    if (_glyphCache.size() >= kMaxGlyphCache)
        _glyphCache.clear();
    QStaticText st(text);
    st.setTextFormat(Qt::PlainText);
    st.setPerformanceHint(QStaticText::AggressiveCaching);
    st.prepare(QTransform(), fontFor(fontVariant & 3, !(fontVariant & 4)));
    return *_glyphCache.insert(key, st);
}

QColor TerminalView::resolve(Color c, bool foreground) const {
    switch (c.kind()) {
    case Color::Kind::Indexed:
        return QColor::fromRgb(_palette[c.index()]);
    case Color::Kind::Rgb:
        return QColor::fromRgb(QRgb(0xFF000000u | c.rgbValue()));
    default:
        return foreground ? _colors.foreground : _colors.background;
    }
}

void TerminalView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    const bool reverse = _model.reverseVideo();
    const QColor background = reverse ? _colors.foreground : _colors.background;
    p.fillRect(e->rect(), background);
    const int rows = _model.rows();
    const int64_t top = topAbsolute();
    for (int y = 0; y < rows; ++y) {
        const QRect rr = rowRect(y);
        if (!e->region().intersects(rr))
            continue;
        const int line = y - _scrollOffset;
        if (line >= 0) {
            paintRow(p, y, _model.screenRow(line), top + y);
        } else {
            _model.lineAt(line, _rowScratch);
            paintRow(p, y, _rowScratch, top + y);
        }
    }

    // Cursor.
    const int cy = _model.cursorY() + _scrollOffset;
    if (!_model.cursorVisible() || cy >= rows)
        return;
    const int cx = _model.cursorX();
    const Row& row = _model.screenRow(_model.cursorY());
    const Cell& cell = row.cells[size_t(cx)];
    const int span = (cell.flags & attr::WideLead) ? 2 : 1;
    const qreal x0 = kPadding + std::round(cx * _cellW), x1 = kPadding + std::round((cx + span) * _cellW);
    const QRectF r(x0, kPadding + cy * _cellH, x1 - x0, _cellH);
    if (!e->region().intersects(r.toAlignedRect()))
        return;
    if (_model.cursorShape() == CursorShape::Block && hasFocus()) {
        if (cell.ch > U' ') {
            std::string utf8;
            appendUtf8(utf8, cell.ch);
            const int variant = ((cell.flags & attr::Bold) ? 1 : 0) | ((cell.flags & attr::Italic) ? 2 : 0);
            const bool ascii = cell.ch < 0x80;
            p.save();
            p.setClipRect(r);
            if (!drawBoxOrBlock(p, cell.ch, r, background)) {
                p.setFont(fontFor(variant, ascii));
                p.setPen(background);
                const QStaticText& st = staticText(QString::fromStdString(utf8), variant | (ascii ? 0 : 4));
                const qreal xo = ascii ? 0 : std::max<qreal>(0, (r.width() - st.size().width()) / 2);
                const QFontMetricsF fm(fontFor(variant, ascii));
                p.drawStaticText(QPointF(r.left() + xo, r.top() + _baseline - fm.ascent()), st);
            }
            p.restore();
        }
    } else if (_model.cursorShape() == CursorShape::Block) {
        p.setPen(QPen(_colors.cursor, 1));
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
    } else if (_model.cursorShape() == CursorShape::Underline) {
        p.fillRect(QRectF(r.left(), r.bottom() - 2, r.width(), 2), _colors.cursor);
    } else {
        p.fillRect(QRectF(r.left(), r.top(), 2, r.height()), _colors.cursor);
    }
}

void TerminalView::paintRow(QPainter& p, int y, const Row& row, int64_t absolute) {
    const int cols = std::min(_model.cols(), int(row.cells.size()));
    const int top = kPadding + y * _cellH;
    const bool reverse = _model.reverseVideo();
    const QColor defaultBg = reverse ? _colors.foreground : _colors.background;

    // Selected columns of this line.
    int selFrom = -1, selTo = -2;
    if (_hasSelection) {
        TextPoint s, e;
        selectionBounds(s, e);
        if (absolute >= s.line && absolute <= e.line) {
            selFrom = absolute == s.line ? s.col : 0;
            selTo = absolute == e.line ? e.col : cols - 1;
        }
    }
    // Search hits on this line: 0 none, 1 hit, 2 current hit.
    std::vector<uint8_t> hit;
    if (!_hits.empty()) {
        for (size_t i = 0; i < _hits.size(); ++i) {
            const TextRange& h = _hits[i];
            if (absolute < h.start.line || absolute > h.end.line)
                continue;
            if (hit.empty())
                hit.assign(size_t(cols), 0);
            const int from = absolute == h.start.line ? h.start.col : 0;
            const int to = absolute == h.end.line ? h.end.col : cols - 1;
            for (int x = std::max(0, from); x <= std::min(to, cols - 1); ++x)
                hit[size_t(x)] = std::max<uint8_t>(hit[size_t(x)], int(i) == _currentHit ? 2 : 1);
        }
    }

    auto styleOf = [&](int x) {
        const Cell& c = row.cells[size_t(x)];
        CellStyle s;
        s.fg = resolve(c.fg, true);
        s.bg = resolve(c.bg, false);
        if (reverse) {
            if (c.fg.isDefault())
                s.fg = _colors.background;
            if (c.bg.isDefault())
                s.bg = _colors.foreground;
        }
        if (c.flags & attr::Inverse)
            std::swap(s.fg, s.bg);
        if (c.flags & attr::Dim)
            s.fg = blend(s.fg, s.bg, 0.45);
        if (c.flags & attr::Invisible)
            s.fg = s.bg;
        if (!hit.empty() && hit[size_t(x)]) {
            s.bg = hit[size_t(x)] == 2 ? _colors.currentSearchHitBackground : _colors.searchHitBackground;
            s.fg = _colors.searchHitForeground;
        } else if (x >= selFrom && x <= selTo) {
            s.bg = over(s.bg, _colors.selection);
        }
        s.variant = ((c.flags & attr::Bold) ? 1 : 0) | ((c.flags & attr::Italic) ? 2 : 0);
        s.decorations = c.flags & (attr::UnderlineMask | attr::Strike | attr::Overline);
        return s;
    };
    auto xAt = [&](int col) {
        return kPadding + std::round(col * _cellW);
    };

    QString text;
    int x = 0;
    while (x < cols) {
        const Cell& c = row.cells[size_t(x)];
        const CellStyle s = styleOf(x);
        const bool simple =
            c.ch < 0x80 && !(c.flags & (attr::HasCombining | attr::WideLead | attr::WideTrail));
        int end = x + 1;
        if (simple) {
            while (end < cols) {
                const Cell& n = row.cells[size_t(end)];
                if (n.ch >= 0x80 || (n.flags & (attr::HasCombining | attr::WideLead | attr::WideTrail)) ||
                    !(styleOf(end) == s))
                    break;
                ++end;
            }
        } else if ((c.flags & attr::WideLead) && end < cols) {
            ++end;
        }
        const QRectF area(xAt(x), top, xAt(end) - xAt(x), _cellH);
        if (s.bg != defaultBg)
            p.fillRect(area, s.bg);

        if (simple) {
            text.resize(0);
            int last = -1;
            for (int k = x; k < end; ++k) {
                const char32_t ch = row.cells[size_t(k)].ch;
                text.append(ch > U' ' ? QChar(char16_t(ch)) : QChar(u' '));
                if (ch > U' ')
                    last = k - x;
            }
            if (last >= 0) {
                text.truncate(last + 1);
                p.setFont(fontFor(s.variant, true));
                p.setPen(s.fg);
                const QFontMetricsF fm(fontFor(s.variant, true));
                p.drawStaticText(QPointF(area.left(), top + _baseline - fm.ascent()),
                                 staticText(text, s.variant));
            }
        } else if (c.ch && !(c.flags & attr::WideTrail) && !drawBoxOrBlock(p, c.ch, area, s.fg)) {
            std::string utf8;
            appendUtf8(utf8, c.ch);
            if (c.flags & attr::HasCombining)
                if (const auto* marks = row.marksAt(x))
                    for (char32_t m : *marks)
                        appendUtf8(utf8, m);
            p.setFont(fontFor(s.variant, false));
            p.setPen(s.fg);
            const QStaticText& st = staticText(QString::fromStdString(utf8), s.variant | 4);
            const qreal xo = std::max<qreal>(0, (area.width() - st.size().width()) / 2);
            const QFontMetricsF fm(fontFor(s.variant, false));
            p.save();
            p.setClipRect(area.adjusted(0, 0, _cellW * 0.5, 0));
            p.drawStaticText(QPointF(area.left() + xo, top + _baseline - fm.ascent()), st);
            p.restore();
        }

        if (s.decorations) {
            const qreal thickness = std::max<qreal>(1.0, std::round(_fontSize / 14.0));
            const qreal underlineY = top + _baseline + std::max<qreal>(2.0, std::round(_fontSize / 7.0));
            const auto style = UnderlineStyle((s.decorations & attr::UnderlineMask) >> attr::UnderlineShift);
            QPen pen(s.fg, thickness);
            switch (style) {
            case UnderlineStyle::Single:
                p.fillRect(QRectF(area.left(), underlineY, area.width(), thickness), s.fg);
                break;
            case UnderlineStyle::Double:
                p.fillRect(QRectF(area.left(), underlineY - thickness, area.width(), thickness), s.fg);
                p.fillRect(QRectF(area.left(), underlineY + thickness, area.width(), thickness), s.fg);
                break;
            case UnderlineStyle::Curly: {
                QPainterPath path;
                const qreal amp = std::max<qreal>(1.5, _cellH / 12.0);
                path.moveTo(area.left(), underlineY);
                for (qreal px = area.left(); px < area.right(); px += _cellW / 2)
                    path.quadTo(px + _cellW / 4,
                                underlineY +
                                    ((int(std::lround((px - area.left()) / (_cellW / 2))) % 2) ? amp : -amp),
                                px + _cellW / 2, underlineY);
                p.save();
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(pen);
                p.drawPath(path);
                p.restore();
                break;
            }
            case UnderlineStyle::Dotted:
            case UnderlineStyle::Dashed:
                pen.setStyle(style == UnderlineStyle::Dotted ? Qt::DotLine : Qt::DashLine);
                p.setPen(pen);
                p.drawLine(QPointF(area.left(), underlineY), QPointF(area.right(), underlineY));
                break;
            default:
                break;
            }
            if (s.decorations & attr::Strike)
                p.fillRect(QRectF(area.left(), top + _cellH / 2.0, area.width(), thickness), s.fg);
            if (s.decorations & attr::Overline)
                p.fillRect(QRectF(area.left(), top + 1, area.width(), thickness), s.fg);
        }
        x = end;
    }
}

} // namespace velmor::ui
