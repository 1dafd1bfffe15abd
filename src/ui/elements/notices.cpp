#include "ui/elements/notices.h"

#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>

namespace velmor::ui {

Notices::Notices(QWidget* window) : QObject(window), _window(window), _label(new TextLabel(window)) {
    _label->setObjectName(QStringLiteral("notice"));
    _label->setWordWrap(true);
    _label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _label->setStyleSheet(QStringLiteral("QLabel#notice { background: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 10px; padding: 12px 16px; font-size: 14px; }")
                              .arg(css(colors::fieldFill), css(colors::onSurface), css(colors::border)));
    auto* shadow = new QGraphicsDropShadowEffect(_label);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 140));
    _label->setGraphicsEffect(shadow);
    _label->hide();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Notices::hide);
    window->installEventFilter(this);
}

void Notices::show(const QString& text, int durationMs) {
    _label->setText(text);
    place();
    _label->show();
    _label->raise();
    _timer.start(durationMs);
}

void Notices::hide() {
    _timer.stop();
    _label->hide();
}

QString Notices::currentText() const {
    return _label->isVisible() ? _label->text() : QString();
}

bool Notices::isShowing() const {
    return _label->isVisible();
}

bool Notices::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Resize && !_label->isHidden())
        place();
    return QObject::eventFilter(watched, event);
}

void Notices::place() {
    if (!_window)
        return;
    // One line when the text fits, wrapping only beyond the widest notice.
    _label->ensurePolished();
    const int maxWidth = qMin(560, _window->width() - 32);
    const int natural = _label->fontMetrics().horizontalAdvance(_label->text()) + 36;
    const int width = qBound(qMin(280, maxWidth), natural, maxWidth);
    _label->setWordWrap(natural > maxWidth);
    _label->setMinimumWidth(0);
    _label->setMaximumWidth(QWIDGETSIZE_MAX);
    _label->setFixedWidth(width);
    const int height = _label->wordWrap() ? _label->heightForWidth(width) : -1;
    _label->resize(width, height > 0 ? height : _label->sizeHint().height());
    _label->move((_window->width() - width) / 2, _window->height() - _label->height() - 24);
}

} // namespace velmor::ui
