#include "ui/screens/terminal_screen.h"

#include "ssh/ssh_factory.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/forwards_panel.h"
#include "ui/screens/terminal_screen_widgets.h"
#include "ui/terminal/terminal_view.h"
#include "ui/theme/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace velmor::ui {

using namespace terminal_widgets;

const QString TerminalScreen::kConnecting = QStringLiteral("connecting");
const QString TerminalScreen::kConnected = QStringLiteral("connected");
const QString TerminalScreen::kReconnecting = QStringLiteral("reconnecting");
const QString TerminalScreen::kClosed = QStringLiteral("closed");
const QString TerminalScreen::kError = QStringLiteral("error");

namespace {

constexpr int kCompactBelow = 620;   // card width
constexpr int kPillLabelBelow = 700; // window width
constexpr int kScrollback = 10000;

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

} // namespace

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

void TerminalScreen::_clearScreen() {
    _view->write("\x1b[2J\x1b[H");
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
