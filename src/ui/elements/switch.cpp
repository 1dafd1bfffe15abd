/*
 * Paints a checkable button as a sliding switch. The drawing follows _position, from 0 (off) to 1
 * (on), rather than the checked state itself. A change from code sets _position at once, while a
 * user's toggle animates it, each step asking for a repaint.
 */
#include "ui/elements/switch.h"

#include "ui/theme/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace velmor::ui {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    _animation.setDuration(150);
    _animation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _position = v.toDouble();
        update();
    });
}

void Switch::checkStateSet() {
    // Set from code: no animation.
    _animation.stop();
    _position = isChecked() ? 1.0 : 0.0;
    update();
}

void Switch::nextCheckState() {
    // The base call flips the checked state first, so isChecked() then gives the end to move
    // towards.
    QAbstractButton::nextCheckState();
    animateTo(isChecked());
}

void Switch::animateTo(bool on) {
    _animation.stop();
    // Starting from the current position lets a toggle made halfway through a slide turn back
    // without a jump.
    _animation.setStartValue(_position);
    _animation.setEndValue(on ? 1.0 : 0.0);
    _animation.start();
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = track.height() / 2;
    // Colours switch as the thumb passes the middle, not when the slide starts or ends.
    const bool on = _position > 0.5;

    if (hasFocus()) {
        p.setPen(QPen(withOpacity(colors::primary, 0.55), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 0), radius + 1, radius + 1);
    }
    QColor fill = on ? colors::primary : colors::fieldFill;
    if (!isEnabled())
        fill = on ? colors::disabledFill : colors::fieldFill;
    QPainterPath path;
    path.addRoundedRect(track.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    p.fillPath(path, fill);
    // The off track gets an outline as well as its fill; the on track is fill alone.
    if (!on) {
        p.setPen(QPen(colors::muted, 2));
        p.drawPath(path);
    }
    // The thumb grows from 16 (off) to 24 (on) as it slides between the track's ends.
    const double d = 16 + 8 * _position;
    // The thumb's centre stays half the track's height from either end, in the middle of the
    // rounded caps. At position 0.5 it is midway and 16 + 8 * 0.5 = 20 wide.
    const double left = track.left() + track.height() / 2;
    const double right = track.right() - track.height() / 2;
    const double cx = left + (right - left) * _position;
    const QRectF thumb(cx - d / 2, track.center().y() - d / 2, d, d);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : colors::muted);
    p.drawEllipse(thumb);
}

} // namespace velmor::ui
