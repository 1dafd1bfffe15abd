#include "ui/elements/floating_action_button.h"

#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

namespace velmor::ui {

namespace {
constexpr int kHeight = 56;
constexpr int kMargin = 24;
} // namespace

FloatingActionButton::FloatingActionButton(const QString& glyph, const QString& label, QWidget* host)
    : QPushButton(label, host), _glyph(glyph) {
    setFont(uiFont(15, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(label);
    setAttribute(Qt::WA_Hover);
    resize(sizeHint());
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 150));
    setGraphicsEffect(shadow);
    host->installEventFilter(this);
    place();
    raise();
}

QSize FloatingActionButton::sizeHint() const {
    return {20 + 24 + 10 + fontMetrics().horizontalAdvance(text()) + 24, kHeight};
}

void FloatingActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = colors::primary;
    if (isDown())
        fill = fill.darker(112);
    else if (underMouse())
        fill = QColor(0x6A, 0x9E, 0xFF);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 18, 18);
    p.fillPath(path, fill);
    if (hasFocus()) {
        p.setPen(QPen(QColor(0xA9, 0xC6, 0xFF), 2));
        p.drawPath(path);
    }
    p.drawPixmap(20, (height() - 24) / 2, iconPixmap(_glyph, 24, Qt::white, devicePixelRatioF()));
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(QRect(20 + 24 + 10, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

bool FloatingActionButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        place();
    return QPushButton::eventFilter(watched, event);
}

void FloatingActionButton::place() {
    if (QWidget* host = parentWidget()) {
        resize(sizeHint());
        move(host->width() - width() - kMargin, host->height() - height() - kMargin);
        raise();
    }
}

} // namespace velmor::ui
