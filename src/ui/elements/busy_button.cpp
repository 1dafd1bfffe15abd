#include "ui/elements/busy_button.h"

#include "ui/elements/icons.h"
#include "ui/elements/spinner.h"
#include "ui/theme/theme.h"

#include <QPixmap>

namespace velmor::ui {

namespace {
// Space Fusion leaves between an icon and the label.
constexpr int kIconGap = 4;
} // namespace

BusyButton::BusyButton(const QString& label, const QString& glyph, Mode mode, int spinnerSize,
                       QWidget* parent)
    : QPushButton(label, parent), _label(label), _glyph(glyph), _mode(mode),
      _spinner(new Spinner(spinnerSize, 2.0, Qt::white, this)) {
    makeFilledButton(this);
    setAccessibleName(label);
    if (!glyph.isEmpty()) {
        setIcon(makeIcon(glyph, Qt::white));
        setIconSize(QSize(18, 18));
    }
    _spinner->hide();
    _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BusyButton::setBusy(bool busy) {
    if (busy == _busy)
        return;
    _busy = busy;
    setEnabled(!busy);
    if (_mode == Mode::ReplaceLabel) {
        // Keep the width the label gave, so the dialog's buttons do not jump.
        setMinimumWidth(busy ? width() : 0);
        setText(busy ? QString() : _label);
        if (!_glyph.isEmpty())
            setIcon(busy ? QIcon() : makeIcon(_glyph, Qt::white));
    } else if (!_glyph.isEmpty()) {
        // A blank icon of the same size keeps the label where it was.
        QPixmap blank(iconSize() * devicePixelRatioF());
        blank.setDevicePixelRatio(devicePixelRatioF());
        blank.fill(Qt::transparent);
        setIcon(busy ? QIcon(blank) : makeIcon(_glyph, Qt::white));
    }
    placeSpinner();
    _spinner->setVisible(busy);
}

bool BusyButton::spinnerVisible() const {
    return _spinner->isVisible();
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeSpinner();
}

void BusyButton::placeSpinner() {
    const int y = (height() - _spinner->height()) / 2;
    if (_mode == Mode::ReplaceLabel || _glyph.isEmpty()) {
        _spinner->move((width() - _spinner->width()) / 2, y);
        return;
    }
    // Icon and label are centred together; the spinner sits where the icon is.
    const int block = iconSize().width() + kIconGap + fontMetrics().horizontalAdvance(_label);
    const int iconLeft = (width() - block) / 2;
    _spinner->move(iconLeft + (iconSize().width() - _spinner->width()) / 2, y);
}

} // namespace velmor::ui
