#include "ui/elements/card.h"

#include "ui/theme/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor::ui {

Card::Card(QWidget* parent) : QFrame(parent), _column(new QVBoxLayout(this)), _border(colors::border) {
    _column->setContentsMargins(4, 4, 4, 4);
    _column->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAttribute(Qt::WA_Hover);
}

void Card::addRow(QWidget* row) {
    _column->addWidget(row);
}

void Card::addDivider() {
    _column->addWidget(makeDivider(this));
}

void Card::setClickable(bool clickable) {
    _clickable = clickable;
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void Card::setBorderColor(const QColor& color) {
    _border = color;
    update();
}

void Card::setPadding(int left, int top, int right, int bottom) {
    _column->setContentsMargins(left, top, right, bottom);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = colors::surface;
    if (_clickable && isEnabled() && _hover)
        fill = fill.lighter(118);
    QColor edge = _border;
    double width = 1.0;
    if (_clickable && hasFocus()) {
        edge = colors::primary;
        width = 1.5;
    } else if (_clickable && isEnabled() && _hover) {
        edge = QColor(0x34, 0x45, 0x5C);
    }
    QPainterPath path;
    path.addRoundedRect(r, 16, 16);
    p.fillPath(path, fill);
    p.setPen(QPen(edge, width));
    p.drawPath(path);
}

void Card::mousePressEvent(QMouseEvent* event) {
    if (_clickable && event->button() == Qt::LeftButton) {
        _pressed = true;
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void Card::mouseReleaseEvent(QMouseEvent* event) {
    if (_clickable && _pressed && event->button() == Qt::LeftButton) {
        _pressed = false;
        if (rect().contains(event->position().toPoint()) && isEnabled())
            emit clicked();
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void Card::keyPressEvent(QKeyEvent* event) {
    if (_clickable &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        emit clicked();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void Card::enterEvent(QEnterEvent*) {
    _hover = true;
    update();
}

void Card::leaveEvent(QEvent*) {
    _hover = false;
    update();
}

SectionLabel::SectionLabel(const QString& title, QWidget* parent)
    : QLabel(title.toUpper(), parent), _title(title) {
    QFont f = uiFont(12, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    setFont(f);
    setTextColor(this, colors::muted);
    setContentsMargins(6, 0, 0, 0);
}

namespace {
class Divider final : public QWidget {
public:
    Divider(int inset, QWidget* parent) : QWidget(parent), _inset(inset) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(_inset, 0, width() - 2 * _inset, 1), colors::border);
    }

private:
    int _inset;
};
} // namespace

QWidget* makeDivider(QWidget* parent, int inset) {
    return new Divider(inset, parent);
}

} // namespace velmor::ui
