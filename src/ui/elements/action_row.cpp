#include "ui/elements/action_row.h"

#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor::ui {

ActionRow::ActionRow(const QString& glyph, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), _icon(new IconLabel(glyph, 22, colors::onSurface, this)),
      _title(new ElidedLabel(title, 2, this)), _subtitle(new ElidedLabel(subtitle, 2, this)),
      _row(new QHBoxLayout(this)) {
    setAttribute(Qt::WA_Hover);
    _row->setContentsMargins(14, 12, 14, 12);
    _row->setSpacing(16);
    _row->addWidget(_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    _title->setFont(uiFont(15, QFont::Medium));
    _subtitle->setFont(uiFont(13));
    _subtitle->setColor(colors::muted);
    _subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    _row->addLayout(texts, 1);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
}

void ActionRow::setTitle(const QString& title) {
    _title->setText(title);
    setAccessibleName(title);
}

void ActionRow::setSubtitle(const QString& subtitle) {
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
    setAccessibleDescription(subtitle);
}

QString ActionRow::title() const {
    return _title->text();
}

QString ActionRow::subtitle() const {
    return _subtitle->isVisibleTo(this) ? _subtitle->text() : QString();
}

void ActionRow::setIconColor(const QColor& color) {
    _icon->setColor(color);
}

void ActionRow::setTitleColor(const QColor& color) {
    _title->setColor(color);
}

void ActionRow::setTrailing(QWidget* widget) {
    if (_trailing == widget)
        return;
    delete _trailing;
    _trailing = widget;
    if (widget) {
        widget->setParent(this);
        _row->addWidget(widget, 0, Qt::AlignVCenter);
        widget->show();
    }
}

void ActionRow::setClickable(bool clickable) {
    _clickable = clickable;
    setFocusPolicy(clickable ? Qt::TabFocus : Qt::NoFocus);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!clickable)
        _pressed = false;
    update();
}

void ActionRow::paintEvent(QPaintEvent*) {
    if (!_clickable || !(_hover || hasFocus()))
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, hasFocus() ? withOpacity(colors::primary, 0.14) : QColor(255, 255, 255, 12));
}

void ActionRow::mousePressEvent(QMouseEvent* event) {
    if (_clickable && event->button() == Qt::LeftButton) {
        _pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ActionRow::mouseReleaseEvent(QMouseEvent* event) {
    if (_clickable && _pressed && event->button() == Qt::LeftButton) {
        _pressed = false;
        if (rect().contains(event->position().toPoint()))
            emit clicked();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ActionRow::keyPressEvent(QKeyEvent* event) {
    if (_clickable &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        emit clicked();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ActionRow::enterEvent(QEnterEvent*) {
    _hover = true;
    update();
}

void ActionRow::leaveEvent(QEvent*) {
    _hover = false;
    update();
}

} // namespace velmor::ui
