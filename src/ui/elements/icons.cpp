#include "ui/elements/icons.h"

#include "ui/theme/theme.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>

namespace velmor::ui {

QFont iconFont(int pixelSize) {
    QFont f(QStringLiteral("Material Icons"));
    f.setPixelSize(pixelSize);
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

namespace {

void paintGlyph(QPainter& p, const QRect& rect, const QString& glyph, const QColor& color) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(iconFont(qMin(rect.width(), rect.height())));
    p.setPen(color);
    p.drawText(rect, Qt::AlignCenter, glyph);
}

class GlyphEngine final : public QIconEngine {
public:
    GlyphEngine(QString glyph, QColor color) : _glyph(std::move(glyph)), _color(std::move(color)) {}
    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        paintGlyph(*p, rect, _glyph, mode == QIcon::Disabled ? colors::muted : _color);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new GlyphEngine(_glyph, _color); }

private:
    QString _glyph;
    QColor _color;
};

} // namespace

QPixmap iconPixmap(const QString& glyph, int size, const QColor& color, qreal dpr) {
    // Painted lists ask for the same few glyphs again and again.
    const QString key =
        QStringLiteral("velmor-glyph:%1:%2:%3:%4").arg(glyph).arg(size).arg(color.rgba()).arg(dpr);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintGlyph(p, QRect(0, 0, size, size), glyph, color);
    p.end();
    QPixmapCache::insert(key, pm);
    return pm;
}

QIcon makeIcon(const QString& glyph, const QColor& color) {
    return QIcon(new GlyphEngine(glyph, color));
}

IconLabel::IconLabel(const QString& glyph, int size, const QColor& color, QWidget* parent)
    : TextLabel(glyph, parent), _color(color) {
    setFont(iconFont(size));
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    setColor(color);
}

void IconLabel::setGlyph(const QString& glyph) {
    setText(glyph);
}

void IconLabel::setColor(const QColor& color) {
    _color = color;
    setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
}

} // namespace velmor::ui
