#include "ui/screens/terminal_screen_widgets.h"

#include "models/host.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/elements/spinner.h"
#include "ui/elements/text_label.h"
#include "ui/screens/terminal_screen.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QVBoxLayout>

namespace velmor::ui::terminal_widgets {

namespace {

constexpr int kMaxCardWidth = 1240;
constexpr int kCardRadius = 14;

const QColor kTerminalBackground{0x0A, 0x11, 0x1A};
const QColor kChromeBackground{0x0F, 0x17, 0x22};
const QColor kLockGrey{0x6F, 0x80, 0x95};

} // namespace

// A small filled circle in a colour, with a soft glow when asked.
class Dot final : public QWidget {
public:
    Dot(int diameter, QWidget* parent) : QWidget(parent), _diameter(diameter) {
        setFixedSize(diameter + 8, diameter + 8);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(const QColor& color, bool glow) {
        if (color == _color && glow == _glow)
            return;
        _color = color;
        _glow = glow;
        update();
    }
    const QColor& color() const { return _color; }
    bool glowing() const { return _glow; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QPointF c = QRectF(rect()).center();
        if (_glow) {
            QRadialGradient glow(c, width() / 2.0);
            glow.setColorAt(0, withOpacity(_color, 0.55));
            glow.setColorAt(1, withOpacity(_color, 0.0));
            p.setBrush(glow);
            p.drawEllipse(c, width() / 2.0, height() / 2.0);
        }
        p.setBrush(_color);
        p.drawEllipse(c, _diameter / 2.0, _diameter / 2.0);
    }

private:
    int _diameter;
    QColor _color;
    bool _glow = false;
};

// The three decorative window dots of the terminal card.
class TrafficLights final : public QWidget {
public:
    explicit TrafficLights(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("trafficLights"));
        setFixedSize(3 * 10 + 2 * 8, 10);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QColor lights[] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFE, 0xBC, 0x2E),
                                 QColor(0x28, 0xC8, 0x40)};
        for (int i = 0; i < 3; ++i) {
            p.setBrush(lights[i]);
            p.drawEllipse(QRectF(i * 18, 0, 10, 10));
        }
    }
};

HostAvatar::HostAvatar(QString letter, QWidget* parent) : QWidget(parent), _letter(std::move(letter)) {
    setObjectName(QStringLiteral("hostAvatar"));
    setFixedSize(34, 34);
}

void HostAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QLinearGradient gradient(r.topLeft(), r.bottomRight());
    gradient.setColorAt(0, colors::primary);
    gradient.setColorAt(1, colors::secondary);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    p.fillPath(path, gradient);
    p.setPen(Qt::white);
    p.setFont(uiFont(15, QFont::Bold));
    p.drawText(r, Qt::AlignCenter, _letter);
}

StatusPill::StatusPill(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusPill"));
    setFixedHeight(30);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(9, 0, 12, 0);
    row->setSpacing(6);
    _spinner = new Spinner(13, 2.0, kBlue, this);
    _spinner->setObjectName(QStringLiteral("statusRing"));
    _dot = new Dot(7, this);
    _dot->setObjectName(QStringLiteral("statusDot"));
    _label = new TextLabel(this);
    _label->setObjectName(QStringLiteral("statusLabel"));
    _label->setFont(uiFont(12.5, QFont::DemiBold));
    row->addWidget(_spinner, 0, Qt::AlignVCenter);
    row->addWidget(_dot, 0, Qt::AlignVCenter);
    row->addWidget(_label, 0, Qt::AlignVCenter);
}

void StatusPill::set(const QString& status, bool showLabel) {
    if (status == _status && showLabel == _showLabel)
        return;
    _status = status;
    _showLabel = showLabel;
    const QColor color = TerminalScreen::statusColor(status);
    const QString label = TerminalScreen::statusLabel(status);
    const bool busy = color == kBlue || color == kAmber;
    _color = color;
    _spinner->setColor(color);
    _spinner->setVisible(busy);
    _dot->set(color, status == TerminalScreen::kConnected);
    _dot->setVisible(!busy);
    _label->setText(label);
    setTextColor(_label, color);
    _label->setVisible(showLabel);
    layout()->setContentsMargins(showLabel ? 9 : 8, 0, showLabel ? 12 : 8, 0);
    setToolTip(label);
    setAccessibleName(label);
    update();
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(path, withOpacity(_color, 0.12));
    p.setPen(QPen(withOpacity(_color, 0.45), 1));
    p.drawPath(path);
}

TerminalChrome::TerminalChrome(const QString& label, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("terminalChrome"));
    setFixedHeight(46);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(0);
    _lights = new TrafficLights(this);
    row->addWidget(_lights, 0, Qt::AlignVCenter);
    _gap = new QWidget(this);
    _gap->setFixedWidth(18);
    row->addWidget(_gap);

    auto* tab = new QWidget(this);
    tab->setObjectName(QStringLiteral("terminalTab"));
    tab->setAttribute(Qt::WA_StyledBackground);
    tab->setStyleSheet(
        QStringLiteral("#terminalTab { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(css(kTerminalBackground), css(colors::border)));
    tab->setFixedHeight(30);
    tab->setMaximumWidth(320);
    auto* tabRow = new QHBoxLayout(tab);
    tabRow->setContentsMargins(10, 0, 10, 0);
    tabRow->setSpacing(8);
    tabRow->addWidget(new IconLabel(icons::terminal, 15, colors::muted, tab), 0, Qt::AlignVCenter);
    _label = new ElidedLabel(label, 1, tab);
    _label->setObjectName(QStringLiteral("tabLabel"));
    _label->setFont(uiFont(13, QFont::Medium));
    _label->setColor(colors::onSurface);
    tabRow->addWidget(_label, 1, Qt::AlignVCenter);
    _dot = new Dot(6, tab);
    _dot->setObjectName(QStringLiteral("tabDot"));
    tabRow->addWidget(_dot, 0, Qt::AlignVCenter);
    row->addWidget(tab, 1, Qt::AlignVCenter);
    row->addStretch();

    _caption = new TextLabel(QStringLiteral("SSH"), this);
    _caption->setObjectName(QStringLiteral("sshCaption"));
    QFont captionFont = uiFont(10.5, QFont::Bold);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    _caption->setFont(captionFont);
    setTextColor(_caption, colors::muted);
    row->addWidget(_caption, 0, Qt::AlignVCenter);
}

void TerminalChrome::set(const QString& status, bool compact) {
    _dot->set(TerminalScreen::statusColor(status), false);
    _lights->setVisible(!compact);
    _gap->setVisible(!compact);
    _caption->setVisible(!compact);
}

void TerminalChrome::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Top corners follow the card's; the bottom edge is straight.
    const QRectF r(rect());
    QPainterPath path;
    path.moveTo(r.left(), r.bottom() + 1);
    path.lineTo(r.left(), r.top() + kCardRadius - 1);
    path.quadTo(r.left(), r.top(), r.left() + kCardRadius - 1, r.top());
    path.lineTo(r.right() - kCardRadius + 2, r.top());
    path.quadTo(r.right() + 1, r.top(), r.right() + 1, r.top() + kCardRadius - 1);
    path.lineTo(r.right() + 1, r.bottom() + 1);
    path.closeSubpath();
    p.fillPath(path, kChromeBackground);
    p.fillRect(QRectF(r.left(), r.bottom(), r.width(), 1), colors::border);
}

ConnectionStrip::ConnectionStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connectionStrip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(12);
    _icon = new IconLabel(icons::autorenew, 20, kAmber, this);
    _icon->setObjectName(QStringLiteral("stripIcon"));
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    _text = new ElidedLabel(QString(), 2, this);
    _text->setObjectName(QStringLiteral("stripText"));
    _text->setFont(uiFont(13.5, QFont::Medium));
    row->addWidget(_text, 1, Qt::AlignVCenter);
    _button = new QPushButton(this);
    _button->setObjectName(QStringLiteral("stripButton"));
    makeTextButton(_button);
    _button->setCursor(Qt::PointingHandCursor);
    row->addWidget(_button, 0, Qt::AlignVCenter);
}

void ConnectionStrip::set(const QColor& color, const QString& glyph, const QString& text,
                          const QString& button) {
    if (color == _color && glyph == _glyph && text == _text->text() && button == _button->text())
        return;
    _color = color;
    _glyph = glyph;
    _icon->setGlyph(glyph);
    _icon->setColor(color);
    _text->setText(text);
    _text->setColor(color.lighter(112));
    _button->setText(button);
    _button->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; }").arg(css(color)));
    update();
}

void ConnectionStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kTerminalBackground);
    p.fillRect(rect(), withOpacity(_color, 0.10));
    p.fillRect(QRect(0, height() - 1, width(), 1), withOpacity(_color, 0.30));
}

ConnectingOverlay::ConnectingOverlay(const Host& host, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connectingOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(0);
    auto* spinner = new Spinner(28, 2.5, colors::primary, this);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* title = new TextLabel(QStringLiteral("Connecting to ") + host.label, this);
    title->setObjectName(QStringLiteral("overlayTitle"));
    title->setFont(uiFont(15, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    setTextColor(title, colors::onSurface);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(6);
    auto* endpoint = new TextLabel(host.endpoint(), this);
    endpoint->setObjectName(QStringLiteral("overlayEndpoint"));
    endpoint->setFont(monoFont(12.5));
    endpoint->setAlignment(Qt::AlignCenter);
    setTextColor(endpoint, colors::muted);
    column->addWidget(endpoint, 0, Qt::AlignHCenter);
    setMaximumWidth(420);
}

void ConnectingOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.fillPath(path, colors::surface);
    p.setPen(QPen(colors::border, 1));
    p.drawPath(path);
}

TerminalFooter::TerminalFooter(const QString& endpoint, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("terminalFooter"));
    setFixedHeight(32);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(8);
    _lock = new IconLabel(icons::lockOpen, 14, kLockGrey, this);
    _lock->setObjectName(QStringLiteral("footerLock"));
    row->addWidget(_lock, 0, Qt::AlignVCenter);
    _text = new TextLabel(this);
    _text->setObjectName(QStringLiteral("footerText"));
    _text->setFont(uiFont(12, QFont::Medium));
    row->addWidget(_text, 0, Qt::AlignVCenter);

    _badge = new QWidget(this);
    _badge->setObjectName(QStringLiteral("autoBadge"));
    _badge->setAttribute(Qt::WA_StyledBackground);
    _badge->setStyleSheet(
        QStringLiteral("#autoBadge { background: %1; border: 1px solid %2; border-radius: 6px; }")
            .arg(css(withOpacity(kAmber, 0.14)), css(withOpacity(kAmber, 0.35))));
    _badge->setFixedHeight(20);
    _badge->setToolTip(QStringLiteral("Always connected"));
    auto* badgeRow = new QHBoxLayout(_badge);
    badgeRow->setContentsMargins(5, 0, 6, 0);
    badgeRow->setSpacing(2);
    badgeRow->addWidget(new IconLabel(icons::bolt, 12, kAmber, _badge), 0, Qt::AlignVCenter);
    _auto = new TextLabel(QStringLiteral("AUTO"), _badge);
    _auto->setObjectName(QStringLiteral("autoLabel"));
    QFont autoFont = uiFont(10, QFont::Bold);
    autoFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    _auto->setFont(autoFont);
    setTextColor(_auto, kAmber);
    badgeRow->addWidget(_auto, 0, Qt::AlignVCenter);
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    row->addStretch();

    _endpoint = new TextLabel(endpoint, this);
    _endpoint->setObjectName(QStringLiteral("footerEndpoint"));
    _endpoint->setFont(monoFont(11.5));
    setTextColor(_endpoint, colors::muted);
    row->addWidget(_endpoint, 0, Qt::AlignVCenter);
}

void TerminalFooter::set(const QString& status, bool alwaysConnected, bool compact) {
    if (status == _status && alwaysConnected == _always && compact == _compact)
        return;
    _status = status;
    _always = alwaysConnected;
    _compact = compact;
    const bool connected = status == TerminalScreen::kConnected;
    _lock->setGlyph(connected ? icons::lock : icons::lockOpen);
    _lock->setColor(connected ? kTeal : kLockGrey);
    _text->setText(connected ? QStringLiteral("Encrypted SSH session") : TerminalScreen::statusLabel(status));
    setTextColor(_text, connected ? colors::onSurface : colors::muted);
    _badge->setVisible(alwaysConnected);
    _auto->setVisible(!compact);
    _endpoint->setVisible(!compact);
}

void TerminalFooter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    QPainterPath path;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() + 1, r.top());
    path.lineTo(r.right() + 1, r.bottom() - kCardRadius + 2);
    path.quadTo(r.right() + 1, r.bottom() + 1, r.right() - kCardRadius + 2, r.bottom() + 1);
    path.lineTo(r.left() + kCardRadius - 1, r.bottom() + 1);
    path.quadTo(r.left(), r.bottom() + 1, r.left(), r.bottom() - kCardRadius + 2);
    path.closeSubpath();
    p.fillPath(path, kChromeBackground);
    p.fillRect(QRectF(r.left(), r.top(), r.width(), 1), colors::border);
}

TerminalCard::TerminalCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("terminalCard"));
    setMaximumWidth(kMaxCardWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TerminalCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
    p.fillPath(path, kTerminalBackground);
    p.setPen(QPen(colors::border, 1));
    p.drawPath(path);
}

void TerminalCard::resizeEvent(QResizeEvent*) {
    if (onResize)
        onResize();
}

} // namespace velmor::ui::terminal_widgets
