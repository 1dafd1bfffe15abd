#pragma once
// Notices: brief messages that float at the bottom of the window ("Public key
// copied", "Could not save host: ..."). One at a time: a new notice replaces the one
// shown. Each hides by itself after its duration.

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace velmor::ui {

class Notices : public QObject {
    Q_OBJECT

public:
    // Shows notices over `window` (usually the main window).
    explicit Notices(QWidget* window);

    void show(const QString& text, int durationMs = 4000);
    void hide();

    // The notice shown now, or an empty text.
    QString currentText() const;
    bool isShowing() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> _window;
    QLabel* _label;
    QTimer _timer;
};

} // namespace velmor::ui
