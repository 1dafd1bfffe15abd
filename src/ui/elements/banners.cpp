/*
 * Shows two boxed messages, one for an error text and one for an offered release, as frames with a
 * single horizontal row of children and a background drawn by one shared helper. The wording is
 * held only by the label, so text() reads it back from there, and the accessible name is set again
 * with each new text. The update banner also keeps its own copy of the release, which a click on
 * Install reads, so setRelease() changes the wording and the click's argument together.
 */
#include "ui/elements/banners.h"

#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {
// The half-pixel inset matters because a pen is centred on its path: in a 200-pixel-wide widget
// the path runs from 0.5 to 199.5, so the 1-pixel edge fills the outermost pixels whole instead of
// being clipped in half.
void paintBox(QWidget* w, const QColor& fill, const QColor& edge, double radius) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(w->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    p.fillPath(path, fill);
    p.setPen(QPen(edge, 1));
    p.drawPath(path);
}
} // namespace

// A line limit of 0 lets a long error wrap fully instead of being cut, and top alignment keeps the
// icon beside the first line.
ErrorBanner::ErrorBanner(const QString& text, QWidget* parent)
    : QFrame(parent), _text(new ElidedLabel(text, 0, this)) {
    setObjectName(QStringLiteral("errorBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    auto* icon = new IconLabel(icons::errorOutline, 18, colors::error, this);
    row->addWidget(icon, 0, Qt::AlignTop);
    _text->setFont(uiFont(13));
    _text->setLineHeight(1.4);
    _text->setColor(colors::error);
    row->addWidget(_text, 1, Qt::AlignTop);
    setAccessibleName(text);
}

void ErrorBanner::setText(const QString& text) {
    _text->setText(text);
    setAccessibleName(text);
}

QString ErrorBanner::text() const {
    return _text->text();
}

void ErrorBanner::paintEvent(QPaintEvent*) {
    paintBox(this, withOpacity(colors::error, 0.12), withOpacity(colors::error, 0.40), 12);
}

UpdateBanner::UpdateBanner(const UpdateInfo& release, std::function<void()> onDismiss,
                           InstallUpdateHook install, QWidget* parent)
    : QFrame(parent), _text(new ElidedLabel(QString(), 2, this)),
      _install(new QPushButton(QStringLiteral("Install"), this)),
      _dismiss(new IconButton(icons::close, QStringLiteral("Dismiss"), this, 18, colors::muted)) {
    setObjectName(QStringLiteral("updateBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(12);
    row->addWidget(new IconLabel(icons::systemUpdate, 22, colors::primary, this), 0, Qt::AlignVCenter);
    _text->setFont(uiFont(14, QFont::Medium));
    row->addWidget(_text, 1, Qt::AlignVCenter);
    makeTextButton(_install);
    // The hook is tested once, here; setRelease() leaves the button's enabled state alone.
    _install->setEnabled(static_cast<bool>(install));
    row->addWidget(_install, 0, Qt::AlignVCenter);
    row->addWidget(_dismiss, 0, Qt::AlignVCenter);
    setRelease(release);

    // The hook is copied into the handler, but the release is read through the banner when the
    // click comes, so the latest setRelease() counts.
    connect(_install, &QPushButton::clicked, this, [this, install] {
        if (install)
            install(window(), _release);
    });
    connect(_dismiss, &QToolButton::clicked, this, [onDismiss] {
        if (onDismiss)
            onDismiss();
    });
}

void UpdateBanner::setRelease(const UpdateInfo& release) {
    _release = release;
    _text->setText(QStringLiteral("Velmor ") + release.version + QStringLiteral(" is available"));
    setAccessibleName(_text->text());
}

QString UpdateBanner::text() const {
    return _text->text();
}

void UpdateBanner::paintEvent(QPaintEvent*) {
    paintBox(this, withOpacity(colors::primary, 0.08), withOpacity(colors::primary, 0.70), 14);
}

} // namespace velmor::ui
