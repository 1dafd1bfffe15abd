/*
 * Paints the closed combo box entirely by itself, leaving the popup list to the delegate, and
 * pairs each entry's text with a string value. Callers fill it with setEntries(), then read or
 * choose entries by value instead of by index.
 */
#include "ui/elements/drop_down.h"

#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

namespace velmor::ui {

DropDown::DropDown(QWidget* parent) : QComboBox(parent) {
    setFixedHeight(54);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(uiFont(15));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The styled delegate honours the style sheet's item padding and height.
    setItemDelegate(new QStyledItemDelegate(this));
    setMaxVisibleItems(12);
}

void DropDown::setEntries(const QStringList& texts, const QStringList& values) {
    // Clearing and refilling would otherwise announce passing selections. Listeners hear nothing
    // of the new entries, so a caller that needs the resulting value must read it afterwards.
    const QSignalBlocker block(this);
    clear();
    // If there are fewer values than texts, the remaining entries get an empty value.
    for (int i = 0; i < texts.size(); ++i)
        addItem(texts.at(i), values.value(i));
}

QString DropDown::currentValue() const {
    return currentData().toString();
}

// With duplicate values the first match is chosen. The change emits currentIndexChanged when the
// index differs, but not activated, which is kept for the user's choices.
bool DropDown::selectValue(const QString& value) {
    const int index = findData(value);
    if (index < 0)
        return false;
    setCurrentIndex(index);
    return true;
}

void DropDown::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = hasFocus();
    const double width = focused ? 1.5 : 1.0;
    // Half the pen width, 0.75 when focused, keeps the whole stroke inside the widget.
    const double inset = width / 2;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 12, 12);
    p.fillPath(path, colors::fieldFill);
    p.setPen(QPen(focused ? colors::primary : colors::border, width));
    p.drawPath(path);

    // The 48 on the right are the 16 margin, the 24 glyph and a gap of 8.
    const QRect textRect = rect().adjusted(16, 0, -48, 0);
    p.setFont(font());
    p.setPen(isEnabled() ? colors::onSurface : colors::muted);
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(currentText(), Qt::ElideRight, textRect.width()));
    const int glyph = 24;
    p.drawPixmap(this->width() - 16 - glyph, (height() - glyph) / 2,
                 iconPixmap(icons::expandMore, glyph, colors::muted, devicePixelRatioF()));
}

} // namespace velmor::ui
