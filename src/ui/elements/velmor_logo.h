#pragma once
// VelmorLogo: the brand mark — a rounded square (corner radius 0.28 s) filled with a
// diagonal gradient from the brand blue to teal, a soft blue glow around it, and a
// white terminal-prompt glyph of 0.52 s in its centre.
//
// The widget takes exactly s x s in layouts. The glow reaches well beyond the square,
// so it is drawn by a sibling widget kept just beneath the logo in its parent, which
// lets neighbours' gaps stay as laid out while the glow still fades out smoothly.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace velmor::ui {

class VelmorLogo : public QWidget {
public:
    explicit VelmorLogo(double size, QWidget* parent = nullptr);
    ~VelmorLogo() override;

    double logoSize() const { return _size; }
    QSize sizeHint() const override;

    // How far the glow reaches beyond the square, in logical pixels.
    static int glowMargin(double size);
    // The square alone (no glow), s x s logical pixels.
    static QPixmap renderMark(double size, qreal devicePixelRatio = 1.0);
    // The glow alone, (s + 2 glowMargin) square, the square's place left empty.
    static QPixmap renderGlow(double size, qreal devicePixelRatio = 1.0);
    // Mark and glow together, (s + 2 glowMargin) square; for icons and pictures.
    static QPixmap render(double size, qreal devicePixelRatio = 1.0);

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* event) override;

private:
    void placeGlow();

    double _size;
    QPointer<QWidget> _glow;
};

} // namespace velmor::ui
