/*
 * Paints a rounded panel whose look follows the click, hover and focus state kept by its base
 * class, and supplies the headings and divider lines used with it. Rows and dividers go into one
 * vertical column in the order they are added, with no spacing of its own.
 */
#include "ui/elements/card.h"

#include "ui/theme/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor::ui {

Card::Card(QWidget* parent) : Clickable(parent), _column(new QVBoxLayout(this)), _border(colors::border) {
    _column->setContentsMargins(4, 4, 4, 4);
    _column->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::addRow(QWidget* row) {
    _column->addWidget(row);
}

void Card::addDivider() {
    _column->addWidget(makeDivider(this));
}

void Card::setBorderColor(const QColor& color) {
    _border = color;
    update();
}

void Card::setPadding(int left, int top, int right, int bottom) {
    _column->setContentsMargins(left, top, right, bottom);
}

// Focus wins over hover for the edge, while the fill depends on hover alone, so a card that is
// both gets the lighter fill with the focus edge. A card that is not clickable keeps its plain
// look under the pointer.
void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = colors::surface;
    if (isClickable() && isEnabled() && isHovered())
        fill = fill.lighter(118);
    QColor edge = _border;
    double width = 1.0;
    if (isClickable() && hasFocus()) {
        edge = colors::primary;
        width = 1.5;
    } else if (isClickable() && isEnabled() && isHovered()) {
        edge = QColor(0x34, 0x45, 0x5C);
    }
    QPainterPath path;
    path.addRoundedRect(r, 16, 16);
    p.fillPath(path, fill);
    p.setPen(QPen(edge, width));
    p.drawPath(path);
}

// The given title is stored separately because the original case cannot be recovered from the
// upper-case text.
SectionLabel::SectionLabel(const QString& title, QWidget* parent)
    : TextLabel(title.toUpper(), parent), _title(title) {
    QFont f = uiFont(12, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    setFont(f);
    setTextColor(this, colors::muted);
    setContentsMargins(6, 0, 0, 0);
}

namespace {
class Divider final : public QWidget {
public:
    Divider(int inset, QWidget* parent) : QWidget(parent), _inset(inset) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The inset is taken off both ends: at width 300 and inset 16 the line starts at 16 and is
        // 268 long.
        p.fillRect(QRect(_inset, 0, width() - 2 * _inset, 1), colors::border);
    }

private:
    int _inset;
};
} // namespace

QWidget* makeDivider(QWidget* parent, int inset) {
    return new Divider(inset, parent);
}

} // namespace velmor::ui
