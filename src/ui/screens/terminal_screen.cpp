#include "ui/screens/terminal_screen.h"
#include "ui/screens/forwards_panel.h"
#include "ui/screens/jump_hops.h"

#include "controller/app_controller.h"
#include "ssh/ssh_factory.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/spinner.h"
#include "ui/elements/text_label.h"
#include "ui/terminal/terminal_view.h"
#include "ui/theme/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace velmor::ui {

const QString TerminalScreen::kConnecting = QStringLiteral("connecting");
const QString TerminalScreen::kConnected = QStringLiteral("connected");
const QString TerminalScreen::kReconnecting = QStringLiteral("reconnecting");
const QString TerminalScreen::kClosed = QStringLiteral("closed");
const QString TerminalScreen::kError = QStringLiteral("error");

namespace {

using namespace std::chrono_literals;

constexpr int kMaxCardWidth = 1240;
constexpr int kCompactBelow = 620;   // card width
constexpr int kPillLabelBelow = 700; // window width
constexpr int kScrollback = 10000;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
constexpr int kCardRadius = 14;

const QColor kTerminalBackground{0x0A, 0x11, 0x1A};
const QColor kChromeBackground{0x0F, 0x17, 0x22};
const QColor kLockGrey{0x6F, 0x80, 0x95};
const QColor kBlue{0x4F, 0x8C, 0xFF};
const QColor kTeal{0x2B, 0xD9, 0xB8};
const QColor kAmber{0xF6, 0xC1, 0x77};
const QColor kGrey{0x8C, 0x9A, 0xAB};
const QColor kRed{0xFF, 0x6B, 0x6B};

// The platform's timer.
class QtTimer final : public TerminalScreen::Timer {
public:
    QtTimer() : _timer(new QTimer) {}
    ~QtTimer() override {
        // May run inside the timer's own timeout: the QTimer goes later, and its slot
        // object stays alive until the running call has returned.
        _timer->stop();
        _timer->disconnect();
        _timer->deleteLater();
    }
    void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) override {
        _timer->stop();
        _timer->disconnect();
        _timer->setSingleShot(!repeating);
        QObject::connect(_timer, &QTimer::timeout, _timer, [fire = std::move(fire)] { fire(); });
        _timer->start(interval);
    }

private:
    QTimer* _timer;
};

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

// The host's letter on a rounded blue-to-teal square.
class HostAvatar final : public QWidget {
public:
    HostAvatar(QString letter, QWidget* parent) : QWidget(parent), _letter(std::move(letter)) {
        setObjectName(QStringLiteral("hostAvatar"));
        setFixedSize(34, 34);
    }

protected:
    void paintEvent(QPaintEvent*) override {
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

private:
    QString _letter;
};

// The status badge of the top bar: a ring or a dot, and the label unless narrow.
class StatusPill final : public QWidget {
public:
    explicit StatusPill(QWidget* parent) : QWidget(parent) {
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

    void set(const QString& status, bool showLabel) {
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

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        path.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(path, withOpacity(_color, 0.12));
        p.setPen(QPen(withOpacity(_color, 0.45), 1));
        p.drawPath(path);
    }

private:
    QString _status;
    bool _showLabel = true;
    QColor _color = kBlue;
    Spinner* _spinner;
    Dot* _dot;
    QLabel* _label;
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

// The terminal card's title bar: lights, the tab with the host and the status dot,
// and the "SSH" caption. The compact form keeps only the tab.
class TerminalChrome final : public QWidget {
public:
    TerminalChrome(const QString& label, QWidget* parent) : QWidget(parent) {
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

    void set(const QString& status, bool compact) {
        _dot->set(TerminalScreen::statusColor(status), false);
        _lights->setVisible(!compact);
        _gap->setVisible(!compact);
        _caption->setVisible(!compact);
    }

protected:
    void paintEvent(QPaintEvent*) override {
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

private:
    TrafficLights* _lights;
    QWidget* _gap;
    ElidedLabel* _label;
    Dot* _dot;
    QLabel* _caption;
};

// The bar between the chrome and the terminal while the connection is down.
class ConnectionStrip final : public QWidget {
public:
    explicit ConnectionStrip(QWidget* parent) : QWidget(parent) {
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

    QPushButton* button() const { return _button; }

    void set(const QColor& color, const QString& glyph, const QString& text, const QString& button) {
        if (color == _color && glyph == _glyph && text == _text->text() && button == _button->text())
            return;
        _color = color;
        _glyph = glyph;
        _icon->setGlyph(glyph);
        _icon->setColor(color);
        _text->setText(text);
        _text->setColor(color.lighter(112));
        _button->setText(button);
        _button->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; font-weight: 600; }").arg(css(color)));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kTerminalBackground);
        p.fillRect(rect(), withOpacity(_color, 0.10));
        p.fillRect(QRect(0, height() - 1, width(), 1), withOpacity(_color, 0.30));
    }

private:
    QColor _color;
    QString _glyph;
    IconLabel* _icon;
    ElidedLabel* _text;
    QPushButton* _button;
};

// Shown over the terminal during the screen's first connection, before any output.
// Clicks and keys pass through to the view.
class ConnectingOverlay final : public QWidget {
public:
    ConnectingOverlay(const Host& host, QWidget* parent) : QWidget(parent) {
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

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        p.fillPath(path, colors::surface);
        p.setPen(QPen(colors::border, 1));
        p.drawPath(path);
    }
};

// The bar under the terminal: lock, status text, AUTO badge, endpoint.
class TerminalFooter final : public QWidget {
public:
    TerminalFooter(const QString& endpoint, QWidget* parent) : QWidget(parent) {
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

    void set(const QString& status, bool alwaysConnected, bool compact) {
        if (status == _status && alwaysConnected == _always && compact == _compact)
            return;
        _status = status;
        _always = alwaysConnected;
        _compact = compact;
        const bool connected = status == TerminalScreen::kConnected;
        _lock->setGlyph(connected ? icons::lock : icons::lockOpen);
        _lock->setColor(connected ? kTeal : kLockGrey);
        _text->setText(connected ? QStringLiteral("Encrypted SSH session")
                                 : TerminalScreen::statusLabel(status));
        setTextColor(_text, connected ? colors::onSurface : colors::muted);
        _badge->setVisible(alwaysConnected);
        _auto->setVisible(!compact);
        _endpoint->setVisible(!compact);
    }

protected:
    void paintEvent(QPaintEvent*) override {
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

private:
    QString _status;
    bool _always = false;
    bool _compact = false;
    IconLabel* _lock;
    QLabel* _text;
    QWidget* _badge;
    QLabel* _auto;
    QLabel* _endpoint;
};

// The rounded frame around chrome, strip, terminal and footer. Reports its width so
// the screen can switch the compact form.
class TerminalCard final : public QWidget {
public:
    std::function<void()> onResize;

    explicit TerminalCard(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("terminalCard"));
        setMaximumWidth(kMaxCardWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
        p.fillPath(path, kTerminalBackground);
        p.setPen(QPen(colors::border, 1));
        p.drawPath(path);
    }
    void resizeEvent(QResizeEvent*) override {
        if (onResize)
            onResize();
    }
};

} // namespace

class TerminalScreen::Parts {
public:
    IconButton* back = nullptr;
    ElidedLabel* label = nullptr;
    ElidedLabel* endpoint = nullptr;
    StatusPill* pill = nullptr;
    IconButton* menuButton = nullptr;
    TerminalCard* card = nullptr;
    TerminalChrome* chrome = nullptr;
    ConnectionStrip* strip = nullptr;
    ForwardsPanel* forwards = nullptr;
    ConnectingOverlay* overlay = nullptr;
    TerminalFooter* footer = nullptr;
};

// ---- Construction ------------------------------------------------------------------

TerminalScreen::TerminalScreen(AppScope& scope, Host host, Options options, QWidget* parent)
    : QWidget(parent), _scope(scope), _host(std::move(host)), _options(std::move(options)),
      _terminal(std::make_unique<terminal::TerminalModel>(kDefaultColumns, kDefaultRows, kScrollback)),
      _alwaysConnected(_host.alwaysConnected), _parts(std::make_unique<Parts>()) {
    setObjectName(QStringLiteral("terminalScreen"));
    if (!_options.createSession)
        _options.createSession = [] {
            return createSshSession();
        };
    if (!_options.createTimer)
        _options.createTimer = [] {
            return std::make_unique<QtTimer>();
        };

    Parts& ui = *_parts;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Top bar.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("terminalTopBar"));
    bar->setFixedHeight(64);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 8, 12, 8);
    barRow->setSpacing(0);
    ui.back = new IconButton(icons::arrowBack, QStringLiteral("Back"), bar);
    ui.back->setObjectName(QStringLiteral("backButton"));
    barRow->addWidget(ui.back, 0, Qt::AlignVCenter);
    barRow->addSpacing(6);
    barRow->addWidget(new HostAvatar(_host.avatarLetter(), bar), 0, Qt::AlignVCenter);
    barRow->addSpacing(12);
    auto* titles = new QWidget(bar);
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(1);
    ui.label = new ElidedLabel(_host.label, 1, titles);
    ui.label->setObjectName(QStringLiteral("hostLabel"));
    ui.label->setFont(uiFont(16, QFont::Bold));
    ui.label->setColor(colors::onSurface);
    ui.endpoint = new ElidedLabel(_host.endpoint(), 1, titles);
    ui.endpoint->setObjectName(QStringLiteral("hostEndpoint"));
    ui.endpoint->setFont(monoFont(12));
    ui.endpoint->setColor(colors::muted);
    titleColumn->addWidget(ui.label);
    titleColumn->addWidget(ui.endpoint);
    titles->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    barRow->addWidget(titles, 1, Qt::AlignVCenter);
    barRow->addSpacing(12);
    ui.pill = new StatusPill(bar);
    barRow->addWidget(ui.pill, 0, Qt::AlignVCenter);
    barRow->addSpacing(4);
    ui.menuButton = new IconButton(icons::moreVert, QStringLiteral("Session options"), bar);
    ui.menuButton->setObjectName(QStringLiteral("sessionOptionsButton"));
    barRow->addWidget(ui.menuButton, 0, Qt::AlignVCenter);
    outer->addWidget(bar);

    // The terminal card, centred.
    auto* body = new QWidget(this);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(16, 4, 16, 16);
    bodyRow->setSpacing(0);
    ui.card = new TerminalCard(body);
    bodyRow->addStretch(0);
    bodyRow->addWidget(ui.card, 1);
    bodyRow->addStretch(0);
    outer->addWidget(body, 1);

    auto* cardColumn = new QVBoxLayout(ui.card);
    cardColumn->setContentsMargins(1, 1, 1, 1);
    cardColumn->setSpacing(0);
    ui.chrome = new TerminalChrome(_host.label, ui.card);
    cardColumn->addWidget(ui.chrome);
    ui.strip = new ConnectionStrip(ui.card);
    ui.strip->hide();
    cardColumn->addWidget(ui.strip);
    ui.forwards = new ForwardsPanel(ui.card);
    ui.forwards->setForwards(_host.forwards);
    cardColumn->addWidget(ui.forwards);

    auto* area = new QWidget(ui.card);
    area->setObjectName(QStringLiteral("terminalArea"));
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(6, 4, 2, 2);
    _view = new TerminalView(*_terminal, area);
    _view->setObjectName(QStringLiteral("terminalView"));
    grid->addWidget(_view, 0, 0);
    ui.overlay = new ConnectingOverlay(_host, area);
    grid->addWidget(ui.overlay, 0, 0, Qt::AlignCenter);
    cardColumn->addWidget(area, 1);

    ui.footer = new TerminalFooter(_host.endpoint(), ui.card);
    cardColumn->addWidget(ui.footer);

    connect(ui.back, &QToolButton::clicked, this, &TerminalScreen::goBack);
    connect(ui.menuButton, &QToolButton::clicked, this, [this] {
        QMenu* menu = buildMenu();
        menu->popup(_parts->menuButton->mapToGlobal(QPoint(0, _parts->menuButton->height())));
    });
    connect(ui.strip->button(), &QPushButton::clicked, this, [this] {
        if (_status == kReconnecting)
            _stopReconnect();
        else
            _reconnect();
    });
    ui.card->onResize = [this] {
        _layoutForWidth();
    };

    // The platform's Back key closes the screen. Escape does not: it belongs to the
    // remote programs.
    if (!QKeySequence(QKeySequence::Back).isEmpty()) {
        auto* shortcut = new QShortcut(QKeySequence::Back, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &TerminalScreen::goBack);
    }

    // Acknowledge output as the view parses it: after each of its runs of parsing.
    connect(_view, &TerminalView::parsed, this, &TerminalScreen::_acknowledgeParsed);

    connect(&_scope.stack, &ScreenStack::screensChanged, this, [this] {
        if (_scope.stack.indexOf(this) >= 0)
            _inStack = true;
        else if (_inStack)
            _dispose();
    });

    _refresh();
}

TerminalScreen::~TerminalScreen() {
    _dispose();
    // The view refers to the model: it goes first.
    delete _view;
    _view = nullptr;
}

// ---- Looks -------------------------------------------------------------------------

QString TerminalScreen::statusLabel(const QString& status) {
    if (status == kConnected)
        return QStringLiteral("Connected");
    if (status == kReconnecting)
        return QStringLiteral("Reconnecting");
    if (status == kClosed)
        return QStringLiteral("Disconnected");
    if (status == kError)
        return QStringLiteral("Connection failed");
    return QStringLiteral("Connecting");
}

QColor TerminalScreen::statusColor(const QString& status) {
    if (status == kConnected)
        return kTeal;
    if (status == kReconnecting)
        return kAmber;
    if (status == kClosed)
        return kGrey;
    if (status == kError)
        return kRed;
    return kBlue;
}

bool TerminalScreen::isRetryable(const QString& message, const QString& host) {
    static const char* const hopeless[] = {"authentication",      "permission denied", "host_not_allowed",
                                           "missing_credentials", "device_revoked",    "vault is locked",
                                           "invalid key"};
    // Where the message names the host (as the session writes it), those characters
    // are the host's, not the failure's.
    std::vector<std::pair<qsizetype, qsizetype>> hostSpans;
    const QString name = host.trimmed();
    if (!name.isEmpty())
        for (qsizetype at = message.indexOf(name); at >= 0; at = message.indexOf(name, at + name.size()))
            hostSpans.emplace_back(at, at + name.size());
    const auto inHostName = [&](qsizetype from, qsizetype to) {
        return std::any_of(hostSpans.begin(), hostSpans.end(),
                           [&](const auto& span) { return span.first <= from && to <= span.second; });
    };
    for (const char* word : hopeless) {
        const QLatin1String w(word);
        for (qsizetype at = message.indexOf(w, 0, Qt::CaseInsensitive); at >= 0;
             at = message.indexOf(w, at + 1, Qt::CaseInsensitive))
            if (!inHostName(at, at + w.size()))
                return false;
    }
    return true;
}

void TerminalScreen::_refresh() {
    Parts& ui = *_parts;
    ui.pill->set(_status, width() >= kPillLabelBelow);
    const bool compact = ui.card->width() < kCompactBelow;
    ui.chrome->set(_status, compact);
    ui.footer->set(_status, _alwaysConnected, compact);
    ui.overlay->setVisible(_status == kConnecting && !_hasOutput);

    const QString failure = _message.value_or(QStringLiteral("Session ended."));
    if (_status == kReconnecting) {
        ui.strip->set(kAmber, icons::autorenew,
                      QStringLiteral("Connection lost. Retrying in ") + QString::number(_countdown) +
                          QStringLiteral("s…"),
                      QStringLiteral("Stop"));
    } else if (_status == kError) {
        ui.strip->set(kRed, icons::errorOutline, failure, QStringLiteral("Reconnect"));
    } else if (_status == kClosed) {
        ui.strip->set(kGrey, icons::linkOff, failure, QStringLiteral("Reconnect"));
    }
    ui.strip->setVisible(_status == kReconnecting || _status == kError || _status == kClosed);
    emit stateChanged();
}

void TerminalScreen::_layoutForWidth() {
    _refresh();
}

void TerminalScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _parts->pill->set(_status, width() >= kPillLabelBelow);
}

QMenu* TerminalScreen::buildMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("sessionMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* always = menu->addAction(QStringLiteral("Always connected"));
    always->setCheckable(true);
    always->setChecked(_alwaysConnected);
    always->setData(QStringLiteral("always"));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Clear screen"))->setData(QStringLiteral("clear"));
    menu->addAction(QStringLiteral("Reconnect"))->setData(QStringLiteral("reconnect"));
    if (_scope.hooks.openFiles) {
        QAction* files = menu->addAction(QStringLiteral("Files"));
        files->setShortcut(kFilesShortcut);
        files->setData(QStringLiteral("files"));
    }
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        const QString value = action->data().toString();
        if (value == QLatin1String("always"))
            _toggleAlwaysConnected();
        else if (value == QLatin1String("clear"))
            _clearScreen();
        else if (value == QLatin1String("reconnect"))
            _reconnect();
        else if (value == QLatin1String("files"))
            openFiles();
    });
    return menu;
}

void TerminalScreen::openFiles() {
    if (_scope.hooks.openFiles && !_closed)
        _scope.hooks.openFiles(_scope, _host);
}

// ---- What the user does ------------------------------------------------------------

void TerminalScreen::goBack() {
    _close();
}

void TerminalScreen::reconnect() {
    _reconnect();
}

void TerminalScreen::stopReconnect() {
    _stopReconnect();
}

void TerminalScreen::toggleAlwaysConnected() {
    _toggleAlwaysConnected();
}

void TerminalScreen::clearScreen() {
    _clearScreen();
}

void TerminalScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    start();
}

void TerminalScreen::start() {
    if (_started || _closed)
        return;
    _started = true;
    // The first connection starts once the first frame is on its way.
    QTimer::singleShot(0, this, [this] { _connect(); });
}

// ---- Connection --------------------------------------------------------------------

namespace {

QList<SshForward> sshForwards(const QList<PortForward>& forwards) {
    QList<SshForward> out;
    for (const PortForward& f : forwards) {
        SshForward s;
        s.kind = f.kind == ForwardKind::Local    ? SshForward::Kind::Local
                 : f.kind == ForwardKind::Remote ? SshForward::Kind::Remote
                                                 : SshForward::Kind::Dynamic;
        s.bindAddress = f.bindAddress.trimmed();
        s.bindPort = int(std::clamp<qint64>(f.bindPort, 0, 65535));
        s.targetHost = f.targetHost.trimmed();
        s.targetPort = int(std::clamp<qint64>(f.targetPort, 0, 65535));
        out.append(s);
    }
    return out;
}

} // namespace

QCoro::Task<void> TerminalScreen::_connect(bool reuseCredentials) {
    if (_connecting || _closed)
        co_return;
    _connecting = true;
    const quint64 serial = ++_attemptSerial;
    QPointer<TerminalScreen> self(this);
    // Whether this attempt still owns the screen: open, and not taken over by a
    // reconnect meanwhile.
    const auto current = [&] {
        return self && !_closed && serial == _attemptSerial;
    };
    const auto finish = [&] {
        if (self && serial == _attemptSerial)
            _connecting = false;
    };
    // After a password prompt: whether this attempt is over, because the screen went
    // away meanwhile or the user cancelled (which closes the screen).
    const auto endedAtPrompt = [&](const std::optional<QString>& answer) {
        if (!current()) {
            finish();
            return true;
        }
        if (!answer) {
            _status = kClosed;
            finish();
            _refresh();
            _close();
            return true;
        }
        return false;
    };
    try {
        if (!_scope.controller.isUnlocked()) {
            _status = kError;
            _message = QStringLiteral("The vault is locked.");
            finish();
            _refresh();
            co_return;
        }

        // The jump hosts, each with its own identity; a chain that cannot be used ends
        // the attempt before anything is asked. A hop without a usable identity asks
        // for its password as the target does, and the answer is kept the same way.
        if (!reuseCredentials)
            _hopPasswords.clear();
        // Named first: no temporary with a destructor inside the co_await (GCC 12).
        AskHopPassword ask = [this](QString user, QString detail) {
            return _askPassword(std::move(user), std::move(detail));
        };
        std::function<bool()> alive = current;
        QCoro::Task<JumpHops> building =
            jumpHops(_host, _scope.controller, _hopPasswords, std::move(ask), std::move(alive));
        JumpHops jumps = co_await std::move(building);
        if (!current()) {
            finish();
            co_return;
        }
        if (jumps.problem) {
            _status = kError;
            _message = jumps.problem;
            finish();
            _refresh();
            co_return;
        }
        if (jumps.stopped && endedAtPrompt(std::nullopt))
            co_return;
        // Memory only, like the target's: reused by automatic reconnects.
        _hopPasswords.insert(jumps.asked);

        std::optional<QString> password;
        std::optional<QString> privateKey;
        std::optional<QString> passphrase;
        const std::optional<Identity> chosen = _scope.controller.identityById(_host.identityId);
        const bool useAgent = chosen && chosen->type == IdentityType::Agent;
        if (useAgent) {
            // The agent holds the keys; nothing to ask or remember.
        } else if (reuseCredentials && !signsInWithNothing({_lastPassword, _lastPrivateKey, _lastPassphrase, false})) {
            password = _lastPassword;
            privateKey = _lastPrivateKey;
            passphrase = _lastPassphrase;
        } else {
            if (chosen) {
                const SshCredentials stored = credentialsOf(*chosen);
                password = stored.password;
                privateKey = stored.privateKey;
                passphrase = stored.passphrase;
            }
            if (signsInWithNothing({password, privateKey, passphrase, false})) {
                std::optional<QString> answer = co_await _askPassword(_host.username, _host.endpoint());
                if (endedAtPrompt(answer))
                    co_return;
                password = std::move(answer);
            }
            // Memory only: reused by automatic reconnects, never saved.
            _lastPassword = password;
            _lastPrivateKey = privateKey;
            _lastPassphrase = passphrase;
        }

        co_await _teardown();
        if (!current()) {
            finish();
            co_return;
        }

        _ssh = _options.createSession();
        SshSession* session = _ssh.get();
        session->setManualAcknowledge(true);
        _sessionStart = _fedBytes;
        _sessionAcknowledged = 0;
        _outputSubscription = connect(session, &SshSession::output, this, &TerminalScreen::_onOutput);
        _eventSubscription = connect(session, &SshSession::events, this, &TerminalScreen::_handleEvent);
        connect(session, &SshSession::forwardStatus, this, [this, session](int index, const SshForwardStatus& status) {
            if (_ssh.get() == session)
                _parts->forwards->setStatus(index, status);
        });
        _parts->forwards->setAll(SshForwardStatus::State::Starting, true);
        _terminal->onOutput = [session](std::string bytes) {
            session->write(QByteArray::fromStdString(bytes));
        };
        _terminal->onResize = [session](int columns, int rows, int, int) {
            session->resize(columns, rows);
        };

        SshBackendConfig config;
        config.target.host = _host.address;
        config.target.port = _host.port; // checked by the session, never narrowed here
        config.target.username = _host.username;
        config.credentials.password = password;
        config.credentials.privateKey = privateKey;
        config.credentials.passphrase = passphrase;
        config.credentials.useAgent = useAgent;
        config.forwards = sshForwards(_host.forwards);
        config.jumps = jumps.hops;
        config.agentForwarding = _host.agentForwarding;
        config.columns = _terminal->cols() > 1 ? _terminal->cols() : kDefaultColumns;
        config.rows = _terminal->rows() > 1 ? _terminal->rows() : kDefaultRows;
        _requestedColumns = config.columns;
        _requestedRows = config.rows;

        // The session may be torn down and deleted while this waits; nothing below
        // touches it.
        co_await session->connect(std::move(config));
        finish();
    } catch (...) {
        // Unexpected: the attempt ends without a message on the screen.
        finish();
    }
}

QCoro::Task<void> TerminalScreen::_reconnect(bool fromAuto) {
    _cancelReconnect();
    if (!fromAuto)
        _attempt = 0;
    if (_closed)
        co_return;
    _status = kConnecting;
    if (!fromAuto)
        _message.reset();
    _refresh();
    QPointer<TerminalScreen> self(this);
    co_await _teardown();
    if (!self || _closed)
        co_return;
    // An attempt still running (waiting for the password prompt, or for the session
    // just torn down to finish) is taken over: it ends without touching the screen.
    if (_connecting) {
        ++_attemptSerial;
        _connecting = false;
    }
    co_await _connect(fromAuto);
}

void TerminalScreen::_scheduleReconnect() {
    if (_reconnectTimer || !_alwaysConnected)
        return;
    const int delay = _attempt >= 4 ? 30 : std::min(30, 1 << (_attempt + 1));
    ++_attempt;
    _status = kReconnecting;
    _countdown = delay;

    _countdownTicker = _options.createTimer();
    _countdownTicker->start(1s, true, [this] {
        if (_closed)
            return;
        if (_countdown > 0)
            --_countdown;
        _refresh();
    });
    _reconnectTimer = _options.createTimer();
    _reconnectTimer->start(std::chrono::seconds(delay), false, [this] {
        _reconnectTimer.reset();
        _countdownTicker.reset();
        _reconnect(true);
    });
    _refresh();
}

void TerminalScreen::_cancelReconnect() {
    _reconnectTimer.reset();
    _countdownTicker.reset();
}

void TerminalScreen::_stopReconnect() {
    _cancelReconnect();
    if (_closed)
        return;
    _status = kClosed;
    _countdown = 0;
    _refresh();
}

QCoro::Task<void> TerminalScreen::_teardown() {
    // Subscriptions first: no event or output of the old session reaches the screen
    // after this point.
    disconnect(_outputSubscription);
    _outputSubscription = {};
    disconnect(_eventSubscription);
    _eventSubscription = {};
    _terminal->onOutput = nullptr;
    _terminal->onResize = nullptr;
    std::unique_ptr<SshSession> session = std::move(_ssh);
    if (!session)
        co_return;
    // The screen may be gone when this resumes; only the session is touched.
    co_await session->close();
}

void TerminalScreen::_handleEvent(const QString& event) {
    if (_closed)
        return;
    if (event == QLatin1String("connected")) {
        _cancelReconnect();
        _attempt = 0;
        _status = kConnected;
        _message.reset();
        _countdown = 0;
        // A size the view reported while the shell was being opened was dropped by
        // the session: send the current one.
        if (_ssh && (_terminal->cols() != _requestedColumns || _terminal->rows() != _requestedRows))
            _ssh->resize(_terminal->cols(), _terminal->rows());
        // A screen in a background tab does not take the keyboard from the one shown;
        // its tab focuses it when it is shown.
        if (isVisible())
            _view->setFocus(Qt::OtherFocusReason);
        _refresh();
    } else if (event == QLatin1String("closed")) {
        _parts->forwards->setAll(SshForwardStatus::State::Stopped, false);
        if (_alwaysConnected)
            _scheduleReconnect();
        else
            _status = kClosed;
        _refresh();
    } else if (event.startsWith(QLatin1String("error:"))) {
        _handleFailure(event.mid(6));
    }
}

void TerminalScreen::_handleFailure(const QString& message) {
    if (_closed)
        return;
    _status = kError;
    _message = message;
    _parts->forwards->setAll(SshForwardStatus::State::Stopped, false);
    if (_alwaysConnected && isRetryable(message, _host.address))
        _scheduleReconnect();
    _refresh();
}

QCoro::Task<std::optional<QString>> TerminalScreen::_askPassword(QString user, QString detail) {
    Prompts& prompts = _scope.prompts;
    PasswordRequest request;
    request.title = QStringLiteral("Password for ") + user;
    request.detail = std::move(detail);
    std::optional<QString> answer = co_await prompts.askPassword(this, std::move(request));
    co_return answer;
}

void TerminalScreen::_clearScreen() {
    _view->write("\x1b[2J\x1b[H");
}

QCoro::Task<void> TerminalScreen::_toggleAlwaysConnected() {
    _alwaysConnected = !_alwaysConnected;
    if (_alwaysConnected) {
        if (_status == kClosed ||
            (_status == kError && isRetryable(_message.value_or(QString()), _host.address)))
            _scheduleReconnect();
    } else {
        _cancelReconnect();
        if (_status == kReconnecting)
            _status = kClosed;
    }
    _refresh();

    Host::Changes changes;
    changes.alwaysConnected = _alwaysConnected;
    Host updated = _host.copyWith(changes);
    AppController& controller = _scope.controller;
    try {
        co_await controller.saveHost(std::move(updated));
    } catch (...) {
        // The screen keeps the new flag for this visit; the stored host keeps the old.
    }
}

// ---- Output flow -------------------------------------------------------------------

void TerminalScreen::_onOutput(const QByteArray& chunk) {
    if (_closed || chunk.isEmpty())
        return;
    // Raw bytes: the terminal engine decodes UTF-8 as a stream, joining characters
    // split across chunks and showing malformed bytes as U+FFFD.
    _view->feed(chunk);
    _fedBytes += chunk.size();
    if (!_hasOutput) {
        _hasOutput = true;
        _refresh();
    }
    _acknowledgeParsed();
    emit outputArrived();
}

void TerminalScreen::_acknowledgeParsed() {
    if (!_ssh || !_view)
        return;
    const qint64 pending = _view->pendingBytes();
    const qint64 consumed = _fedBytes - pending - _sessionStart;
    if (consumed > _sessionAcknowledged) {
        _ssh->acknowledge(consumed - _sessionAcknowledged);
        _sessionAcknowledged = consumed;
    }
}

// ---- Closing -----------------------------------------------------------------------

void TerminalScreen::_close() {
    if (_scope.stack.indexOf(this) >= 0) {
        _scope.stack.close(this);
        return;
    }
    if (_closed)
        return;
    _dispose();
    emit closed();
}

void TerminalScreen::_dispose() {
    if (_closed)
        return;
    _closed = true;
    _cancelReconnect();
    if (_view && _view->hasFocus())
        _view->clearFocus();
    // Not awaited: the session closes on its own after the screen has gone.
    _teardown();
    emit stateChanged();
}

} // namespace velmor::ui
