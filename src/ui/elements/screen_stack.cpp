/*
 * Keeps the first screen at index 0 and the others above it in the order they were pushed. Closing
 * a screen falls back to the highest index left. The signal comes last in each change, so
 * listeners see the finished stack.
 */
#include "ui/elements/screen_stack.h"

namespace velmor::ui {

ScreenStack::ScreenStack(QWidget* parent) : QStackedWidget(parent) {}

void ScreenStack::setFirstScreen(QWidget* screen) {
    if (screen == _first)
        return;
    QWidget* old = _first;
    insertWidget(0, screen);
    _first = screen;
    // Checked before the old screen is removed, while it can still be current; a screen pushed
    // above it stays in view.
    if (count() == 1 || currentWidget() == old)
        setCurrentWidget(screen);
    if (old) {
        removeWidget(old);
        old->deleteLater();
    }
    emit screensChanged();
}

QWidget* ScreenStack::firstScreen() const {
    return _first;
}

void ScreenStack::push(QWidget* screen) {
    addWidget(screen);
    setCurrentWidget(screen);
    screen->setFocus();
    emit screensChanged();
}

void ScreenStack::close(QWidget* screen) {
    if (!screen || screen == _first || indexOf(screen) < 0)
        return;
    // Read before removeWidget, which makes another screen current by itself.
    const bool wasTop = currentWidget() == screen;
    removeWidget(screen);
    screen->hide();
    screen->deleteLater();
    if (wasTop && count() > 0)
        setCurrentIndex(count() - 1);
    emit screensChanged();
}

void ScreenStack::closeAllAboveFirst() {
    while (depth() > 0)
        close(widget(count() - 1));
}

QWidget* ScreenStack::top() const {
    return currentWidget();
}

int ScreenStack::depth() const {
    return _first ? count() - 1 : count();
}

} // namespace velmor::ui
