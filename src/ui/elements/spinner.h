#pragma once
// A circular progress spinner: an arc that turns and grows and shrinks, in the
// brand blue unless told otherwise. Animates only while visible, so a hidden
// spinner costs nothing.

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace velmor::ui {

class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(int size = 22, double strokeWidth = 2.0, QColor color = {}, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int _size;
    double _stroke;
    QColor _color;
    QTimer _timer;
    QElapsedTimer _clock;
};

} // namespace velmor::ui
