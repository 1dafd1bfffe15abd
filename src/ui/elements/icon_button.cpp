#include "ui/elements/icon_button.h"

#include "ui/elements/icons.h"
#include "ui/elements/spinner.h"
#include "ui/theme/theme.h"

namespace velmor::ui {

IconButton::IconButton(const QString& glyph, const QString& tooltip, QWidget* parent, int iconSize,
                       const QColor& color)
    : QToolButton(parent) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setIconSize(QSize(iconSize, iconSize));
    setFixedSize(iconSize + 18, iconSize + 18);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setGlyph(glyph, color);
}

void IconButton::setGlyph(const QString& glyph, const QColor& color) {
    _glyph = glyph;
    if (color.isValid())
        _color = color;
    if (!_busy)
        setIcon(makeIcon(_glyph, _color.isValid() ? _color : colors::onSurface));
}

void IconButton::setBusy(bool busy) {
    if (busy == _busy)
        return;
    _busy = busy;
    if (!_spinner) {
        _spinner = new Spinner(18, 2.0, colors::primary, this);
        _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    setEnabled(!busy);
    setIcon(busy ? QIcon() : makeIcon(_glyph, _color.isValid() ? _color : colors::onSurface));
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
    _spinner->setVisible(busy);
}

bool IconButton::spinnerVisible() const {
    return _spinner && _spinner->isVisible();
}

void IconButton::resizeEvent(QResizeEvent* event) {
    QToolButton::resizeEvent(event);
    if (_spinner)
        _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

} // namespace velmor::ui
