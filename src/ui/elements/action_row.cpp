#include "ui/elements/action_row.h"

#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor::ui {

ActionRow::ActionRow(const QString& glyph, const QString& title, const QString& subtitle, QWidget* parent)
    : Clickable(parent), _icon(new IconLabel(glyph, 22, colors::onSurface, this)),
      _title(new ElidedLabel(title, 2, this)), _subtitle(new ElidedLabel(subtitle, 2, this)),
      _row(new QHBoxLayout(this)) {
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

void ActionRow::paintEvent(QPaintEvent*) {
    if (!isClickable() || !(isHovered() || hasFocus()))
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    p.fillPath(path, hasFocus() ? withOpacity(colors::primary, 0.14) : QColor(255, 255, 255, 12));
}

} // namespace velmor::ui
