/*
 * Breaks a text into lines for a given width, and uses that one result for the height reported to
 * layouts, for painting and for deciding whether the tooltip is needed. The result is cached for a
 * single width, so whatever else affects line breaking must go through textChanged(), which drops
 * the cache. Colour and alignment do not affect the breaks and only repaint.
 */
#include "ui/elements/elided_label.h"

#include "ui/theme/theme.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace velmor::ui {

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), _text(text), _maxLines(maxLines), _color(colors::onSurface) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text) {
    if (text == _text)
        return;
    _text = text;
    setAccessibleName(text);
    textChanged();
}

void ElidedLabel::setMaxLines(int maxLines) {
    _maxLines = maxLines;
    textChanged();
}

void ElidedLabel::setLineHeight(double factor) {
    _lineHeight = factor;
    textChanged();
}

void ElidedLabel::setColor(const QColor& color) {
    _color = color;
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    _alignment = alignment;
    update();
}

// The cache must be dropped first, since isElided() at the end lays the text out again at the
// current width. The -1 matches no real widget width, so the next request is sure to compute.
void ElidedLabel::textChanged() {
    _cachedWidth = -1;
    updateGeometry();
    update();
    setToolTip(isElided() ? _text : QString());
}

// Rounded up to whole pixels: a font height of 17 with factor 1.4 gives 23.8, so lines are 24
// apart.
int ElidedLabel::lineStep() const {
    return static_cast<int>(std::ceil(fontMetrics().height() * _lineHeight));
}

// The reference points into the cache, and a later call with another width overwrites what it
// refers to.
const ElidedLabel::Lines& ElidedLabel::layoutLines(int width) const {
    if (width != _cachedWidth) {
        _cachedLines = computeLines(width);
        _cachedWidth = width;
    }
    return _cachedLines;
}

// Empty text or a width of zero or less gives no lines at all; heightForWidth() still reports one
// line's height then.
ElidedLabel::Lines ElidedLabel::computeLines(int width) const {
    Lines out;
    if (_text.isEmpty() || width <= 0)
        return out;
    const QFontMetrics fm = fontMetrics();
    // Explicit line breaks are kept; each paragraph wraps on its own.
    const QStringList paragraphs = _text.split(QLatin1Char('\n'));
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs.at(p);
        QTextLayout layout(paragraph, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            // With a limit of 2 this becomes true once one line is stored; with a limit of 0 it
            // stays false and every line is kept.
            const bool lastAllowed = _maxLines > 0 && out.lines.size() == _maxLines - 1;
            const int start = line.textStart();
            if (lastAllowed) {
                // The last line takes all that remains of the paragraph, not just the wrapped
                // part, so the ellipsis can cut inside a word and use the full width.
                const QString rest = paragraph.mid(start);
                const bool more =
                    line.textStart() + line.textLength() < paragraph.size() || p + 1 < paragraphs.size();
                const QString shown = fm.elidedText(rest, Qt::ElideRight, width);
                // The remainder may fit while further paragraphs are dropped, so the ellipsis is
                // then added by hand: "One\nTwo" limited to one line shows "One…".
                out.lines << (more && shown == rest
                                  ? fm.elidedText(rest + QStringLiteral("…"), Qt::ElideRight, width)
                                  : shown);
                out.elided = more || shown != rest;
                layout.endLayout();
                return out;
            }
            out.lines << paragraph.mid(start, line.textLength()).trimmed();
        }
        layout.endLayout();
        if (paragraph.isEmpty())
            out.lines << QString();
    }
    return out;
}

bool ElidedLabel::isElided() const {
    return layoutLines(width()).elided;
}

// The size before any wrapping: the widest paragraph plus a spare pixel, and one line per
// paragraph up to the limit. Three paragraphs with a limit of 2 give two lines. Extra lines from
// wrapping appear only in heightForWidth().
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    int widest = 0;
    for (const QString& paragraph : _text.split(QLatin1Char('\n')))
        widest = qMax(widest, fm.horizontalAdvance(paragraph));
    const int lines =
        qMax(1, _maxLines > 0 ? qMin(_maxLines, static_cast<int>(_text.count(QLatin1Char('\n'))) + 1)
                              : static_cast<int>(_text.count(QLatin1Char('\n'))) + 1);
    return {widest + 1, lines * lineStep()};
}

// Lets a layout squeeze the label to about two letters with ellipses, or to the text's own width
// if that is smaller.
QSize ElidedLabel::minimumSizeHint() const {
    return {qMin(sizeHint().width(), fontMetrics().horizontalAdvance(QStringLiteral("M…")) * 2), lineStep()};
}

int ElidedLabel::heightForWidth(int width) const {
    return qMax(1, static_cast<int>(layoutLines(width).lines.size())) * lineStep();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(isEnabled() ? _color : colors::muted);
    p.setFont(font());
    const Lines lines = layoutLines(width()); // a copy: painting may lay out again
    const int step = lineStep();
    // Splits the extra line height evenly: a step of 24 and a font height of 17 leave 3 pixels
    // above the text.
    const int lead = (step - fontMetrics().height()) / 2;
    const int total = static_cast<int>(lines.lines.size()) * step;
    int y = 0;
    // The offset goes negative when the lines are taller than the widget: 48 in a height of 40
    // starts at -4, cutting both ends equally.
    if (_alignment & Qt::AlignVCenter)
        y = (height() - total) / 2;
    else if (_alignment & Qt::AlignBottom)
        y = height() - total;
    const Qt::Alignment horizontal = _alignment & Qt::AlignHorizontal_Mask;
    for (const QString& line : lines.lines) {
        p.drawText(QRect(0, y + lead, width(), fontMetrics().height()), horizontal | Qt::AlignVCenter, line);
        y += step;
    }
}

// A new width alone can start or end the cut, so the tooltip is decided again here.
void ElidedLabel::resizeEvent(QResizeEvent*) {
    setToolTip(isElided() ? _text : QString());
}

// The cache is keyed by width only and would not notice a new font by itself.
void ElidedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        textChanged();
    QWidget::changeEvent(event);
}

} // namespace velmor::ui
