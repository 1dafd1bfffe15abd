#pragma once
// ScreenStack: the window's stack of screens. The bottom entry is the first screen
// (splash, lock or vault); full-page screens (editors, settings, terminal) are pushed
// on top and closed back to the one below.
//
// The stack owns its screens. Closing a screen removes it at once and deletes it
// later (deleteLater), so code resuming after a wait must hold a QPointer to the
// screen and stop when it has become null.

#include <QList>
#include <QPointer>
#include <QStackedWidget>

namespace velmor::ui {

class ScreenStack : public QStackedWidget {
    Q_OBJECT

public:
    explicit ScreenStack(QWidget* parent = nullptr);

    // Replaces the first screen (deleting the old one); screens above it stay.
    void setFirstScreen(QWidget* screen);
    QWidget* firstScreen() const;

    // Shows a screen on top of the others and takes ownership of it.
    void push(QWidget* screen);
    // Closes one screen above the first; the first screen is never closed this way.
    void close(QWidget* screen);
    // Closes every screen above the first one.
    void closeAllAboveFirst();

    QWidget* top() const;
    // Number of screens above the first one.
    int depth() const;

signals:
    // A screen was pushed or closed, or the first screen changed.
    void screensChanged();

private:
    QPointer<QWidget> _first;
};

} // namespace velmor::ui
