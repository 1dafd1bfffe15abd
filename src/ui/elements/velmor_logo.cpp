/*
 * Paints the logo as a gradient square with a glyph, and a soft glow around it. The glow is larger
 * than the logo and a child widget is clipped to its parent, so a separate widget in the logo's
 * parent paints it. The logo's show, move, resize, parent and hide events keep that widget in
 * step. The static render functions produce the glow, the mark or both as pixmaps, and
 * glowMargin() ties them together: it sizes the glow and places the mark within it.
 */
#include "ui/elements/velmor_logo.h"

#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <vector>

namespace velmor::ui {

namespace {

// One pass of a box blur over the alpha channel, horizontally then vertically.
void boxBlurAlpha(QImage& image, int radius) {
    // The image must have 32-bit pixels. The result is black with the blurred alpha, which is also
    // valid in a premultiplied format.
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(static_cast<size_t>(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto alphaAt = [&](int i) -> int {
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                return qAlpha(reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]);
            };
            // The line is copied first because the loop below overwrites the pixels that later
            // windows still need.
            for (int i = 0; i < inner; ++i)
                line[static_cast<size_t>(i)] = alphaAt(i);
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < inner) ? line[static_cast<size_t>(i)] : 0;
            // A running sum keeps the cost per pixel independent of the radius. Pixels beyond the
            // edge count as 0 but the divisor stays the same: with radius 1, alphas 0, 255, 0
            // become 85, 85, 85.
            const int window = 2 * radius + 1;
            for (int i = 0; i < inner; ++i) {
                const int x = horizontal ? i : o;
                const int y = horizontal ? o : i;
                QRgb* px = reinterpret_cast<QRgb*>(image.scanLine(y)) + x;
                *px = qRgba(0, 0, 0, sum / window);
                const int out = i - radius;
                const int in = i + radius + 1;
                sum -= (out >= 0) ? line[static_cast<size_t>(out)] : 0;
                sum += (in < inner) ? line[static_cast<size_t>(in)] : 0;
            }
        }
    };
    pass(true);
    pass(false);
}

} // namespace

int VelmorLogo::glowMargin(double size) {
    // Spread (0.05 s) plus three standard deviations of the blur (sigma of a
    // 0.5 s blur radius is about 0.29 s), where the glow has faded to nothing.
    const double sigma = 0.5 * size * 0.57735 + 0.5;
    // For size 100, sigma is about 29.37, and 5 + 88.1 rounds up to a margin of 94.
    return static_cast<int>(std::ceil(0.05 * size + 3.0 * sigma));
}

namespace {

// The widget beneath the logo that paints its glow.
class LogoGlow final : public QWidget {
public:
    LogoGlow(double size, QWidget* parent) : QWidget(parent), _size(size) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawPixmap(0, 0, VelmorLogo::renderGlow(_size, devicePixelRatioF()));
    }

private:
    double _size;
};

} // namespace

VelmorLogo::VelmorLogo(double size, QWidget* parent) : QWidget(parent), _size(size) {
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

VelmorLogo::~VelmorLogo() {
    // The glow is a child of the logo's parent, so it would outlive the logo if not deleted here.
    delete _glow.data();
}

QSize VelmorLogo::sizeHint() const {
    return size();
}

bool VelmorLogo::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ParentChange:
        placeGlow();
        break;
    case QEvent::Hide:
        // Being a sibling, the glow is not hidden along with the logo.
        if (_glow)
            _glow->hide();
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

void VelmorLogo::placeGlow() {
    QWidget* parent = parentWidget();
    if (!parent)
        return;
    // After a move to another parent the old glow is of no use. The next check relies on _glow
    // reading as null once its widget is deleted.
    if (_glow && _glow->parentWidget() != parent)
        delete _glow.data();
    if (!_glow)
        _glow = new LogoGlow(_size, parent);
    const int m = glowMargin(_size);
    // Both widgets share the parent's coordinates: a logo of 100 at (200, 200) gets a glow of 288
    // at (106, 106). Lowering it puts it beneath its siblings.
    _glow->setGeometry(geometry().adjusted(-m, -m, m, m));
    _glow->lower();
    if (isVisible())
        _glow->show();
}

QPixmap VelmorLogo::renderGlow(double s, qreal dpr) {
    const int margin = glowMargin(s);
    const double side = s + 2 * margin;
    const QSize pixels(static_cast<int>(std::ceil(side * dpr)), static_cast<int>(std::ceil(side * dpr)));
    const QRectF square(margin, margin, s, s);
    const double radius = 0.28 * s;

    // The square grown by the spread, blurred (three box passes approximate the
    // Gaussian), tinted with the brand blue at 35 % opacity; no offset.
    QImage shadow(pixels, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter sp(&shadow);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.scale(dpr, dpr);
        const double spread = 0.05 * s;
        QPainterPath path;
        path.addRoundedRect(square.adjusted(-spread, -spread, spread, spread), radius + spread,
                            radius + spread);
        sp.fillPath(path, Qt::black);
    }
    // The blur works on device pixels, hence the factor dpr. For size 100 at dpr 1 the box radius
    // comes to 29, a window of 59 pixels.
    const double sigma = (0.5 * s * 0.57735 + 0.5) * dpr;
    const int box =
        std::max(1, static_cast<int>(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
    for (int i = 0; i < 3; ++i)
        boxBlurAlpha(shadow, box);
    QImage glow(pixels, QImage::Format_ARGB32_Premultiplied);
    glow.fill(withOpacity(colors::primary, 0.35));
    {
        QPainter tp(&glow);
        // Keeps the blue only in proportion to the shadow's alpha, so full shadow gives 35 %
        // opacity and none gives transparent.
        tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        tp.drawImage(0, 0, shadow);
    }
    QPixmap pm = QPixmap::fromImage(glow);
    // Set last, so that the two images above are combined pixel by pixel.
    pm.setDevicePixelRatio(dpr);
    return pm;
}

QPixmap VelmorLogo::renderMark(double s, qreal dpr) {
    const int side = static_cast<int>(std::ceil(s * dpr));
    QPixmap pm(side, side);
    // Set before the painter starts, so that the drawing below is in logical units.
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF square(0, 0, s, s);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, colors::primary);
    gradient.setColorAt(1, colors::secondary);
    QPainterPath path;
    const double radius = 0.28 * s;
    path.addRoundedRect(square, radius, radius);
    p.fillPath(path, gradient);
    p.setFont(iconFont(static_cast<int>(std::lround(0.52 * s))));
    p.setPen(Qt::white);
    p.drawText(square, Qt::AlignCenter, icons::terminal);
    return pm;
}

QPixmap VelmorLogo::render(double s, qreal dpr) {
    QPixmap pm = renderGlow(s, dpr);
    QPainter p(&pm);
    const int m = glowMargin(s);
    p.drawPixmap(QPointF(m, m), renderMark(s, dpr));
    return pm;
}

void VelmorLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, renderMark(_size, devicePixelRatioF()));
}

} // namespace velmor::ui
