/*
 * Turns mouse and key events into one clicked() signal and keeps the hover state that subclasses
 * paint from. A mouse click needs a press and a release, linked by a flag, while a key acts on the
 * press. Events it does not use go on to the base class.
 */
#include "ui/elements/clickable.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace velmor::ui {

Clickable::Clickable(QWidget* parent) : QFrame(parent) {
    setAttribute(Qt::WA_Hover);
}

void Clickable::setClickable(bool clickable) {
    _clickable = clickable;
    // Keyboard focus only: a click acts at once and leaves no focus ring behind.
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Forgets a press still under way, so its release emits nothing even if the frame is made
    // clickable again in between.
    if (!clickable)
        _pressed = false;
    update();
}

void Clickable::mousePressEvent(QMouseEvent* event) {
    if (_clickable && event->button() == Qt::LeftButton) {
        _pressed = true;
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void Clickable::mouseReleaseEvent(QMouseEvent* event) {
    if (_clickable && _pressed && event->button() == Qt::LeftButton) {
        _pressed = false;
        // A release outside the frame cancels the click, though it still ends the press.
        if (rect().contains(event->position().toPoint()) && isEnabled())
            emit clicked();
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void Clickable::keyPressEvent(QKeyEvent* event) {
    if (_clickable &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        emit clicked();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void Clickable::enterEvent(QEnterEvent*) {
    _hover = true;
    update();
}

void Clickable::leaveEvent(QEvent*) {
    _hover = false;
    update();
}

} // namespace velmor::ui
