/*
 * Draws an arc whose angle and length are computed from elapsed time at each paint. The timer only
 * requests repaints and runs between show and hide, so a late tick makes the motion coarser but
 * not slower.
 */
#include "ui/elements/spinner.h"

#include "ui/theme/theme.h"

#include <QPainter>
#include <cmath>

namespace velmor::ui {

Spinner::Spinner(int size, double strokeWidth, QColor color, QWidget* parent)
    : QWidget(parent), _size(size), _stroke(strokeWidth), _color(color.isValid() ? color : colors::primary) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    _clock.start();
}

void Spinner::setColor(const QColor& color) {
    _color = color;
    update();
}

void Spinner::showEvent(QShowEvent*) {
    _timer.start();
}

void Spinner::hideEvent(QHideEvent*) {
    _timer.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, _stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const double t = static_cast<double>(_clock.elapsed()) / 1000.0;
    // The arc turns at one revolution per 1.4 s while its length breathes between
    // 20 and 270 degrees, as a material progress ring does.
    const double rotation = std::fmod(t * 360.0 / 1.4, 360.0);
    // Maps the sine from -1..1 to 0..1: at 0 the span is 20 degrees, at 0.5 it is 145, at 1 it is
    // 270.
    const double phase = (std::sin(t * 2.0 * M_PI / 1.33) + 1.0) / 2.0;
    const double span = 20.0 + 250.0 * phase;
    // Half the pen's width falls outside the path, so the arc is drawn inward to avoid clipping.
    const double inset = _stroke / 2.0 + 0.5;
    const QRectF r(inset, inset, _size - 2 * inset, _size - 2 * inset);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus signs turn
    // it clockwise.
    p.drawArc(r, static_cast<int>(-(rotation)*16), static_cast<int>(-span * 16));
}

} // namespace velmor::ui
