#include "ui/terminal/terminal_view.h"

#include "terminal/palette.h"
#include "terminal/utf8.h"
#include "ui/fonts.h"
#include "ui/terminal/terminal_find_bar.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QStyleHints>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace velmor::ui {

using namespace velmor::terminal;

namespace {

// Parsing is done in pieces small enough (tens of microseconds) that a budget is
// kept to within one piece.
constexpr size_t kParsePiece = 4 * 1024;
// Bytes a shown view parses inside feed() per scheduler turn: an echo, a prompt.
constexpr size_t kImmediateBytes = 4 * 1024;
// Parsing for the shown views per turn, shared equally among those with bytes waiting.
constexpr qint64 kShownBudgetNs = 3'000'000;
// Hidden views earn this share of wall time, at most kHiddenCreditCapNs at a time, and
// spend it in turn; with no shown view waiting they are served every kHiddenIntervalMs.
// A key for the shown pane that arrives during such a turn waits for its end, so turns
// are short and frequent: with longer ones (1 ms every 4 ms) a key typed beside seven
// flooding tabs took 1.6x as long as beside idle ones.
constexpr double kHiddenShare = 0.15;
constexpr qint64 kHiddenCreditCapNs = 300'000;
constexpr int kHiddenIntervalMs = 2;
// A view being shown parses what it holds before its first paint, up to this long.
constexpr qint64 kShowParseNs = 25'000'000;
constexpr int kScrollBarWidth = 10;
constexpr int kMaxGlyphCache = 16384;

QColor blend(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t),
                            float(a.greenF() * (1 - t) + b.greenF() * t),
                            float(a.blueF() * (1 - t) + b.blueF() * t));
}

QColor over(const QColor& base, const QColor& top) {
    return blend(base, QColor(top.rgb()), top.alphaF());
}

// Box-drawing characters drawn as lines, so frames join across the taller line height.
// Arms: up, right, down, left; 1 light, 2 heavy, 3 double.
struct Arms {
    uint8_t up, right, down, left;
};

bool boxArms(char32_t c, Arms& a) {
    switch (c) {
    case 0x2500:
        a = {0, 1, 0, 1};
        return true;
    case 0x2501:
        a = {0, 2, 0, 2};
        return true;
    case 0x2502:
        a = {1, 0, 1, 0};
        return true;
    case 0x2503:
        a = {2, 0, 2, 0};
        return true;
    case 0x250C:
    case 0x256D:
        a = {0, 1, 1, 0};
        return true;
    case 0x250F:
        a = {0, 2, 2, 0};
        return true;
    case 0x2510:
    case 0x256E:
        a = {0, 0, 1, 1};
        return true;
    case 0x2513:
        a = {0, 0, 2, 2};
        return true;
    case 0x2514:
    case 0x2570:
        a = {1, 1, 0, 0};
        return true;
    case 0x2517:
        a = {2, 2, 0, 0};
        return true;
    case 0x2518:
    case 0x256F:
        a = {1, 0, 0, 1};
        return true;
    case 0x251B:
        a = {2, 0, 0, 2};
        return true;
    case 0x251C:
        a = {1, 1, 1, 0};
        return true;
    case 0x2523:
        a = {2, 2, 2, 0};
        return true;
    case 0x2524:
        a = {1, 0, 1, 1};
        return true;
    case 0x252B:
        a = {2, 0, 2, 2};
        return true;
    case 0x252C:
        a = {0, 1, 1, 1};
        return true;
    case 0x2533:
        a = {0, 2, 2, 2};
        return true;
    case 0x2534:
        a = {1, 1, 0, 1};
        return true;
    case 0x253B:
        a = {2, 2, 0, 2};
        return true;
    case 0x253C:
        a = {1, 1, 1, 1};
        return true;
    case 0x254B:
        a = {2, 2, 2, 2};
        return true;
    case 0x2550:
        a = {0, 3, 0, 3};
        return true;
    case 0x2551:
        a = {3, 0, 3, 0};
        return true;
    case 0x2554:
        a = {0, 3, 3, 0};
        return true;
    case 0x2557:
        a = {0, 0, 3, 3};
        return true;
    case 0x255A:
        a = {3, 3, 0, 0};
        return true;
    case 0x255D:
        a = {3, 0, 0, 3};
        return true;
    case 0x2560:
        a = {3, 3, 3, 0};
        return true;
    case 0x2563:
        a = {3, 0, 3, 3};
        return true;
    case 0x2566:
        a = {0, 3, 3, 3};
        return true;
    case 0x2569:
        a = {3, 3, 0, 3};
        return true;
    case 0x256C:
        a = {3, 3, 3, 3};
        return true;
    default:
        return false;
    }
}

// Draws box-drawing and block characters; returns false for any other character.
bool drawGraphic(QPainter& p, char32_t c, const QRectF& r, const QColor& fg) {
    if (c >= 0x2580 && c <= 0x2593) {
        QRectF f;
        switch (c) {
        case 0x2588:
            f = r;
            break;
        case 0x2580:
            f = QRectF(r.left(), r.top(), r.width(), r.height() / 2);
            break;
        case 0x2584:
            f = QRectF(r.left(), r.center().y(), r.width(), r.height() / 2);
            break;
        case 0x258C:
            f = QRectF(r.left(), r.top(), r.width() / 2, r.height());
            break;
        case 0x2590:
            f = QRectF(r.center().x(), r.top(), r.width() / 2, r.height());
            break;
        case 0x2591:
        case 0x2592:
        case 0x2593: {
            QColor shade = fg;
            shade.setAlphaF(0.25f * float(c - 0x2590));
            p.fillRect(r, shade);
            return true;
        }
        default:
            return false;
        }
        p.fillRect(f, fg);
        return true;
    }
    Arms a;
    if (!boxArms(c, a))
        return false;
    const qreal light = std::max<qreal>(1.0, std::round(r.width() / 8));
    const qreal cx = std::round(r.center().x() - light / 2), cy = std::round(r.center().y() - light / 2);
    auto arm = [&](int kind, bool vertical, bool towardsStart) {
        if (!kind)
            return;
        const qreal w = kind == 2 ? light * 2 : light;
        auto line = [&](qreal offset) {
            if (vertical) {
                const qreal x = cx + offset - (w - light) / 2;
                if (towardsStart)
                    p.fillRect(QRectF(x, r.top(), w, cy + light - r.top()), fg);
                else
                    p.fillRect(QRectF(x, cy, w, r.bottom() - cy), fg);
            } else {
                const qreal y = cy + offset - (w - light) / 2;
                if (towardsStart)
                    p.fillRect(QRectF(r.left(), y, cx + light - r.left(), w), fg);
                else
                    p.fillRect(QRectF(cx, y, r.right() - cx, w), fg);
            }
        };
        if (kind == 3) {
            line(-light);
            line(light);
        } else {
            line(0);
        }
    };
    arm(a.up, true, true);
    arm(a.down, true, false);
    arm(a.left, false, true);
    arm(a.right, false, false);
    return true;
}

int qtModifiers(Qt::KeyboardModifiers m) {
    int r = 0;
    if (m & Qt::ShiftModifier)
        r |= mod::Shift;
    if (m & Qt::AltModifier)
        r |= mod::Alt;
    if (m & Qt::ControlModifier)
        r |= mod::Ctrl;
    return r;
}

bool mapKey(int qtKey, bool keypad, Key& key) {
    if (keypad) {
        switch (qtKey) {
        case Qt::Key_0:
            key = Key::Kp0;
            return true;
        case Qt::Key_1:
            key = Key::Kp1;
            return true;
        case Qt::Key_2:
            key = Key::Kp2;
            return true;
        case Qt::Key_3:
            key = Key::Kp3;
            return true;
        case Qt::Key_4:
            key = Key::Kp4;
            return true;
        case Qt::Key_5:
            key = Key::Kp5;
            return true;
        case Qt::Key_6:
            key = Key::Kp6;
            return true;
        case Qt::Key_7:
            key = Key::Kp7;
            return true;
        case Qt::Key_8:
            key = Key::Kp8;
            return true;
        case Qt::Key_9:
            key = Key::Kp9;
            return true;
        case Qt::Key_Period:
        case Qt::Key_Comma:
            key = Key::KpDecimal;
            return true;
        case Qt::Key_Enter:
            key = Key::KpEnter;
            return true;
        case Qt::Key_Plus:
            key = Key::KpPlus;
            return true;
        case Qt::Key_Minus:
            key = Key::KpMinus;
            return true;
        case Qt::Key_Asterisk:
            key = Key::KpMultiply;
            return true;
        case Qt::Key_Slash:
            key = Key::KpDivide;
            return true;
        default:
            break;
        }
    }
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = Key::Enter;
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        key = Key::Tab;
        return true;
    case Qt::Key_Backspace:
        key = Key::Backspace;
        return true;
    case Qt::Key_Escape:
        key = Key::Escape;
        return true;
    case Qt::Key_Up:
        key = Key::Up;
        return true;
    case Qt::Key_Down:
        key = Key::Down;
        return true;
    case Qt::Key_Left:
        key = Key::Left;
        return true;
    case Qt::Key_Right:
        key = Key::Right;
        return true;
    case Qt::Key_Home:
        key = Key::Home;
        return true;
    case Qt::Key_End:
        key = Key::End;
        return true;
    case Qt::Key_PageUp:
        key = Key::PageUp;
        return true;
    case Qt::Key_PageDown:
        key = Key::PageDown;
        return true;
    case Qt::Key_Insert:
        key = Key::Insert;
        return true;
    case Qt::Key_Delete:
        key = Key::Delete;
        return true;
    default:
        break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) {
        key = Key(int(Key::F1) + (qtKey - Qt::Key_F1));
        return true;
    }
    return false;
}

// The character a Ctrl combination stands for, for keys whose text the platform may
// already have turned into a control character or left empty.
char ctrlChar(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return char('a' + (qtKey - Qt::Key_A));
    switch (qtKey) {
    case Qt::Key_Space:
        return ' ';
    case Qt::Key_At:
        return '@';
    case Qt::Key_BracketLeft:
        return '[';
    case Qt::Key_Backslash:
        return '\\';
    case Qt::Key_BracketRight:
        return ']';
    case Qt::Key_AsciiCircum:
        return '^';
    case Qt::Key_Underscore:
        return '_';
    case Qt::Key_Question:
        return '?';
    case Qt::Key_Slash:
        return '/';
    default:
        break;
    }
    if (qtKey >= Qt::Key_2 && qtKey <= Qt::Key_8)
        return char('0' + (qtKey - Qt::Key_0));
    return 0;
}

} // namespace

struct TerminalView::CellStyle {
    QColor fg, bg;
    int variant = 0;
    uint16_t decorations = 0; // underline style bits, strike, overline
    bool operator==(const CellStyle&) const = default;
};

// ---- Parse scheduler ---------------------------------------------------------------

// One per application (a child of it), for the UI thread. Holds the views that have
// bytes waiting; each run of its timer is one turn: the shown views parse first, then
// the hidden ones in turn, starting one further each time, from their credit.
class ParseScheduler final : public QObject {
public:
    static ParseScheduler& instance() {
        if (!slot())
            slot() = new ParseScheduler(QCoreApplication::instance());
        return *slot();
    }
    // The scheduler when there is one (none after the application has gone).
    static ParseScheduler* existing() { return slot().data(); }

    // Turns so far; a view's immediate parsing is counted per turn.
    quint64 turn() const { return _turn; }

    void add(TerminalView* view) {
        if (std::find(_views.begin(), _views.end(), view) == _views.end())
            _views.push_back(view);
        arm();
    }
    void remove(TerminalView* view) { _views.erase(std::remove(_views.begin(), _views.end(), view), _views.end()); }
    // Makes the current turn end at the next pass of the event loop.
    void endTurnSoon() {
        if (!_timer.isActive() || _timer.interval() > 0)
            _timer.start(0);
    }
    // Starts the next turn: at once while a shown view waits, soon while only hidden
    // ones do.
    void arm() {
        bool hidden = false;
        for (TerminalView* view : _views) {
            if (view->isVisible()) {
                if (!_timer.isActive() || _timer.interval() > 0)
                    _timer.start(0);
                return;
            }
            hidden = true;
        }
        if (hidden && !_timer.isActive())
            _timer.start(kHiddenIntervalMs);
    }

private:
    explicit ParseScheduler(QObject* parent) : QObject(parent) {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &ParseScheduler::run);
        _clock.start();
    }

    void run() {
        ++_turn;
        const qint64 now = _clock.nsecsElapsed();
        _credit = std::min(kHiddenCreditCapNs, _credit + qint64(double(now - _lastRun) * kHiddenShare));
        _lastRun = now;

        std::vector<QPointer<TerminalView>> shown, hidden;
        for (TerminalView* view : _views)
            (view->isVisible() ? shown : hidden).emplace_back(view);

        QElapsedTimer t;
        t.start();
        for (size_t i = 0; i < shown.size(); ++i) {
            const qint64 share = (kShownBudgetNs - t.nsecsElapsed()) / qint64(shown.size() - i);
            if (shown[i])
                shown[i]->parseFor(share);
        }
        if (!hidden.empty() && _credit > 0) {
            QElapsedTimer spent;
            spent.start();
            const size_t first = _nextHidden % hidden.size();
            for (size_t k = 0; k < hidden.size() && spent.nsecsElapsed() < _credit; ++k) {
                const size_t i = (first + k) % hidden.size();
                const qint64 share = (_credit - spent.nsecsElapsed()) / qint64(hidden.size() - k);
                if (hidden[i])
                    hidden[i]->parseFor(share);
            }
            _credit -= spent.nsecsElapsed();
            ++_nextHidden;
        }
        if (hidden.empty())
            _credit = 0; // credit is earned only while hidden views wait

        _views.erase(std::remove_if(_views.begin(), _views.end(),
                                    [](TerminalView* view) { return view->pendingBytes() == 0; }),
                     _views.end());
        arm();
    }

    static QPointer<ParseScheduler>& slot() {
        static QPointer<ParseScheduler> self;
        return self;
    }

    std::vector<TerminalView*> _views; // views with bytes waiting (removed when destroyed)
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastRun = 0;
    qint64 _credit = 0;
    size_t _nextHidden = 0;
    quint64 _turn = 0;
};

TerminalView::TerminalView(TerminalModel& model, QWidget* parent) : QWidget(parent), _model(model) {
    registerFonts();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setMouseTracking(true);

    _frameTimer.setSingleShot(true);
    _frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&_frameTimer, &QTimer::timeout, this, &TerminalView::frame);
    _sinceFrame.start();

    _scrollBar = new QScrollBar(Qt::Vertical, this);
    _scrollBar->setCursor(Qt::ArrowCursor);
    _scrollBar->setFocusPolicy(Qt::NoFocus);
    _scrollBar->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: #2A3A4E; border-radius: 4px; min-height: "
                       "24px; margin: 2px; }"
                       "QScrollBar::handle:vertical:hover { background: #4A5B70; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
    connect(_scrollBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (_syncingScrollBar)
            return;
        scrollBy(_model.historySize() - value - _scrollOffset);
    });

    _findBar = new TerminalFindBar(this);
    connect(_findBar, &TerminalFindBar::queryChanged, this, [this](const QString& q) { findText(q); });
    connect(_findBar, &TerminalFindBar::next, this, &TerminalView::findNext);
    connect(_findBar, &TerminalFindBar::closed, this, [this] {
        _hits.clear();
        _currentHit = -1;
        update();
        setFocus(Qt::OtherFocusReason);
    });

    _model.onTitleChanged = [this](const std::string& t) {
        emit titleChanged(QString::fromStdString(t));
    };
    _model.onBell = [this] {
        emit bell();
    };
    _model.onClipboardWrite = [](const std::string& targets, const std::string& base64) {
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return;
        QClipboard* cb = QGuiApplication::clipboard();
        const QString text = QString::fromUtf8(*decoded);
        const bool primary = targets.find_first_of("ps") != std::string::npos;
        const bool clipboard = targets.empty() || targets.find('c') != std::string::npos;
        if (primary && cb->supportsSelection())
            cb->setText(text, QClipboard::Selection);
        if (clipboard || !primary)
            cb->setText(text, QClipboard::Clipboard);
    };

    setColors(TerminalColors{});
    updateFontMetrics();
}

TerminalView::~TerminalView() {
    if (ParseScheduler* scheduler = ParseScheduler::existing())
        scheduler->remove(this);
    _model.onTitleChanged = nullptr;
    _model.onBell = nullptr;
    _model.onClipboardWrite = nullptr;
}

// ---- Output ----------------------------------------------------------------------

void TerminalView::feed(std::string_view bytes) {
    if (bytes.empty())
        return;
    _pending.append(bytes);
    _fedTotal += bytes.size();
    ParseScheduler& scheduler = ParseScheduler::instance();
    if (isVisible()) {
        // Small outputs (an echoed key) appear without waiting a turn, up to a few KiB
        // per turn, so many small feeds in one turn still parse one bounded piece.
        if (_immediateTurn != scheduler.turn()) {
            _immediateTurn = scheduler.turn();
            _immediateBytes = 0;
        }
        const size_t waiting = _pending.size() - _pendingOffset;
        if (_immediateBytes + waiting <= kImmediateBytes) {
            _immediateBytes += waiting;
            parseFor(0);
            scheduler.endTurnSoon();
            return;
        }
    }
    scheduler.add(this);
}

void TerminalView::write(std::string_view bytes) {
    _model.writeLocal(bytes);
    requestFrame();
}

bool TerminalView::parseFor(qint64 budgetNs) {
    if (_pendingOffset == _pending.size())
        return false;
    QElapsedTimer t;
    t.start();
    do {
        const std::string_view rest = std::string_view(_pending).substr(_pendingOffset);
        size_t n = std::min(kParsePiece, rest.size());
        // A stretch in which many lines are pushed out of the scroll-back by the lines
        // after them goes to the model in one call, which then skips building them.
        // A probe that finds none waits until half as much again has arrived.
        if (_fedTotal >= _discardProbeAt) {
            if (const size_t run = _model.discardableLength(rest))
                n = run;
            else
                _discardProbeAt = _fedTotal + rest.size() / 2;
        }
        _model.write(rest.substr(0, n));
        _pendingOffset += n;
    } while (_pendingOffset < _pending.size() && t.nsecsElapsed() < budgetNs);
    requestFrame();
    const bool done = _pendingOffset == _pending.size();
    if (done) {
        _pending.clear();
        _pendingOffset = 0;
        if (_pending.capacity() > (1u << 20))
            _pending.shrink_to_fit();
    } else if (_pendingOffset > _pending.size() / 2) {
        _pending.erase(0, _pendingOffset);
        _pendingOffset = 0;
    }
    QPointer<TerminalView> self(this);
    emit parsed();
    if (done && self)
        emit drained();
    return !done;
}

// ---- Frames ----------------------------------------------------------------------

void TerminalView::requestFrame() {
    // A hidden view keeps its damage until it is shown.
    if (_frameTimer.isActive() || !isVisible())
        return;
    _frameTimer.start(int(std::max<qint64>(0, _frameIntervalMs - _sinceFrame.elapsed())));
}

void TerminalView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (QScreen* shownOn = screen(); shownOn && shownOn->refreshRate() >= 1)
        _frameIntervalMs = std::max(1, int(std::ceil(1000.0 / shownOn->refreshRate())));
    // What arrived while hidden is on the screen from the first paint; the rest (when
    // parsing it took too long) follows with the shown views' share.
    if (parseFor(kShowParseNs))
        ParseScheduler::instance().add(this);
    _frameTimer.stop();
    frame();
}

void TerminalView::frame() {
    if (!isVisible())
        return;
    // While the host draws a frame of its own (mode 2026) the screen is left as it is,
    // for at most a quarter of a second in case the end of the frame never comes.
    if (_model.synchronizedUpdate()) {
        if (!_syncSince.isValid())
            _syncSince.start();
        if (_syncSince.elapsed() < 250) {
            _frameTimer.start(_frameIntervalMs);
            return;
        }
    } else {
        _syncSince.invalidate();
    }
    _sinceFrame.restart();
    bool all = false;
    if (_scrollOffset > 0) {
        // Stay on the same lines while output scrolls in below.
        const int offset =
            int(std::clamp<int64_t>(_model.firstVisibleAbsolute() - _anchor, 0, _model.historySize()));
        if (offset != _scrollOffset) {
            _scrollOffset = offset;
            _anchor = _model.firstVisibleAbsolute() - _scrollOffset;
            all = true;
        }
    }
    const bool any = _model.takeDamage(_damage);
    if (all || (any && _scrollOffset > 0)) {
        update();
    } else if (any) {
        const int rows = int(_damage.size());
        for (int y = 0; y < rows; ++y) {
            if (!_damage[size_t(y)])
                continue;
            int end = y;
            while (end + 1 < rows && _damage[size_t(end + 1)])
                ++end;
            update(rowRect(y).united(rowRect(end)));
            y = end;
        }
    }
    // The cursor's cell: its old and new rows are repainted when it moved, changed
    // shape or visibility, even when no cell changed.
    const int cy = _model.cursorY() + _scrollOffset;
    const CursorState cursor{_model.cursorX(), cy, _model.cursorVisible() && cy < _model.rows(),
                             int(_model.cursorShape())};
    if (!(cursor == _lastCursor)) {
        if (_lastCursor.visible && _lastCursor.y < _model.rows())
            update(rowRect(_lastCursor.y));
        if (cursor.visible)
            update(rowRect(cursor.y));
        _lastCursor = cursor;
    }
    syncScrollBar();
}

// ---- Appearance ------------------------------------------------------------------

void TerminalView::setColors(const TerminalColors& colors) {
    _colors = colors;
    std::array<uint32_t, 16> base{};
    for (int i = 0; i < 16; ++i)
        base[size_t(i)] = _colors.ansi[size_t(i)] & 0xFFFFFF;
    const auto p = makePalette(base);
    for (int i = 0; i < 256; ++i)
        _palette[size_t(i)] = 0xFF000000u | p[size_t(i)];
    _model.setReportedColors(p, _colors.foreground.rgb() & 0xFFFFFF, _colors.background.rgb() & 0xFFFFFF,
                             _colors.cursor.rgb() & 0xFFFFFF);
    update();
}

void TerminalView::setFontSize(int pixels) {
    pixels = std::clamp(pixels, 6, 72);
    if (pixels == _fontSize)
        return;
    _fontSize = pixels;
    updateFontMetrics();
    resizeModel();
    update();
}

void TerminalView::updateFontMetrics() {
    for (int v = 0; v < 4; ++v) {
        QFont f;
        f.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
        f.setPixelSize(_fontSize);
        f.setKerning(false);
        f.setBold(v & 1);
        f.setItalic(v & 2);
        _fonts[size_t(v)] = f;
        f.setStyleStrategy(QFont::PreferNoShaping);
        _asciiFonts[size_t(v)] = f;
    }
    const QFontMetricsF fm(_asciiFonts[0]);
    _cellW = fm.horizontalAdvance(QLatin1Char('M'));
    _cellH = int(std::lround(_fontSize * 1.4));
    _baseline = int(std::lround((_cellH - fm.height()) / 2 + fm.ascent()));
    _glyphCache.clear();
}

const QFont& TerminalView::fontFor(int variant, bool ascii) const {
    return ascii ? _asciiFonts[size_t(variant)] : _fonts[size_t(variant)];
}

const QStaticText& TerminalView::staticText(const QString& text, int fontVariant) {
    const auto key = qMakePair(text, fontVariant);
    auto it = _glyphCache.find(key);
    if (it != _glyphCache.end())
        return *it;
    if (_glyphCache.size() >= kMaxGlyphCache)
        _glyphCache.clear();
    QStaticText st(text);
    st.setTextFormat(Qt::PlainText);
    st.setPerformanceHint(QStaticText::AggressiveCaching);
    st.prepare(QTransform(), fontFor(fontVariant & 3, !(fontVariant & 4)));
    return *_glyphCache.insert(key, st);
}

QColor TerminalView::resolve(Color c, bool foreground) const {
    switch (c.kind()) {
    case Color::Kind::Indexed:
        return QColor::fromRgb(_palette[c.index()]);
    case Color::Kind::Rgb:
        return QColor::fromRgb(QRgb(0xFF000000u | c.rgbValue()));
    default:
        return foreground ? _colors.foreground : _colors.background;
    }
}

QSize TerminalView::sizeHint() const {
    return {int(std::ceil(80 * _cellW)) + 2 * kPadding + kScrollBarWidth, 24 * _cellH + 2 * kPadding};
}

// ---- Geometry --------------------------------------------------------------------

QRect TerminalView::rowRect(int row) const {
    return QRect(0, kPadding + row * _cellH, width() - kScrollBarWidth, _cellH);
}

QPoint TerminalView::cellAt(const QPoint& pos, bool clampToArea) const {
    int col = int(std::floor((pos.x() - kPadding) / _cellW));
    int row = int(std::floor(double(pos.y() - kPadding) / _cellH));
    if (clampToArea) {
        col = std::clamp(col, 0, _model.cols() - 1);
        row = std::clamp(row, 0, _model.rows() - 1);
    }
    return {col, row};
}

int64_t TerminalView::topAbsolute() const {
    return _model.firstVisibleAbsolute() - _scrollOffset;
}

TextPoint TerminalView::pointAt(const QPoint& pos) const {
    const QPoint c = cellAt(pos, false);
    const int row = std::clamp(c.y(), 0, _model.rows() - 1);
    int col = std::clamp(c.x(), 0, _model.cols() - 1);
    if (c.y() < 0)
        col = 0;
    else if (c.y() >= _model.rows())
        col = _model.cols() - 1;
    return {topAbsolute() + row, col};
}

void TerminalView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    _scrollBar->setGeometry(width() - kScrollBarWidth, 0, kScrollBarWidth, height());
    if (_findBar->isVisible())
        _findBar->move(width() - kScrollBarWidth - _findBar->width() - 12, 8);
    resizeModel();
}

void TerminalView::resizeModel() {
    const int cols = std::max(1, int((width() - kScrollBarWidth - 2 * kPadding) / _cellW));
    const int rows = std::max(1, (height() - 2 * kPadding) / _cellH);
    if (cols == _model.cols() && rows == _model.rows())
        return;
    _model.resize(cols, rows, width() - kScrollBarWidth, height());
    _hasSelection = false;
    _selecting = false;
    _scrollOffset = 0;
    _anchor = _model.firstVisibleAbsolute();
    if (!_query.isEmpty())
        findText(_query);
    syncScrollBar();
    update();
}

void TerminalView::syncScrollBar() {
    const int history = _model.historySize();
    _syncingScrollBar = true;
    _scrollBar->setRange(0, history);
    _scrollBar->setPageStep(_model.rows());
    _scrollBar->setValue(history - _scrollOffset);
    _syncingScrollBar = false;
}

// ---- Scrolling -------------------------------------------------------------------

void TerminalView::scrollBy(int lines) {
    const int offset = std::clamp(_scrollOffset + lines, 0, _model.historySize());
    if (offset == _scrollOffset)
        return;
    _scrollOffset = offset;
    _anchor = _model.firstVisibleAbsolute() - _scrollOffset;
    syncScrollBar();
    update();
}

void TerminalView::scrollToBottom() {
    scrollBy(-_scrollOffset);
}

void TerminalView::scrollToLine(int64_t absolute) {
    const int64_t top = topAbsolute();
    if (absolute >= top && absolute < top + _model.rows())
        return;
    const int64_t desiredTop = absolute - _model.rows() / 2;
    scrollBy(int(_model.firstVisibleAbsolute() - desiredTop) - _scrollOffset);
}

// ---- Painting --------------------------------------------------------------------

void TerminalView::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    const bool reverse = _model.reverseVideo();
    const QColor background = reverse ? _colors.foreground : _colors.background;
    p.fillRect(e->rect(), background);
    const int rows = _model.rows();
    const int64_t top = topAbsolute();
    for (int y = 0; y < rows; ++y) {
        const QRect rr = rowRect(y);
        if (!e->region().intersects(rr))
            continue;
        const int line = y - _scrollOffset;
        if (line >= 0) {
            paintRow(p, y, _model.screenRow(line), top + y);
        } else {
            _model.lineAt(line, _rowScratch);
            paintRow(p, y, _rowScratch, top + y);
        }
    }

    // Cursor.
    const int cy = _model.cursorY() + _scrollOffset;
    if (!_model.cursorVisible() || cy >= rows)
        return;
    const int cx = _model.cursorX();
    const Row& row = _model.screenRow(_model.cursorY());
    const Cell& cell = row.cells[size_t(cx)];
    const int span = (cell.flags & attr::WideLead) ? 2 : 1;
    const qreal x0 = kPadding + std::round(cx * _cellW), x1 = kPadding + std::round((cx + span) * _cellW);
    const QRectF r(x0, kPadding + cy * _cellH, x1 - x0, _cellH);
    if (!e->region().intersects(r.toAlignedRect()))
        return;
    if (_model.cursorShape() == CursorShape::Block && hasFocus()) {
        if (cell.ch > U' ') {
            std::string utf8;
            appendUtf8(utf8, cell.ch);
            const int variant = ((cell.flags & attr::Bold) ? 1 : 0) | ((cell.flags & attr::Italic) ? 2 : 0);
            const bool ascii = cell.ch < 0x80;
            p.save();
            p.setClipRect(r);
            if (!drawGraphic(p, cell.ch, r, background)) {
                p.setFont(fontFor(variant, ascii));
                p.setPen(background);
                const QStaticText& st = staticText(QString::fromStdString(utf8), variant | (ascii ? 0 : 4));
                const qreal xo = ascii ? 0 : std::max<qreal>(0, (r.width() - st.size().width()) / 2);
                const QFontMetricsF fm(fontFor(variant, ascii));
                p.drawStaticText(QPointF(r.left() + xo, r.top() + _baseline - fm.ascent()), st);
            }
            p.restore();
        }
    } else if (_model.cursorShape() == CursorShape::Block) {
        p.setPen(QPen(_colors.cursor, 1));
        p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
    } else if (_model.cursorShape() == CursorShape::Underline) {
        p.fillRect(QRectF(r.left(), r.bottom() - 2, r.width(), 2), _colors.cursor);
    } else {
        p.fillRect(QRectF(r.left(), r.top(), 2, r.height()), _colors.cursor);
    }
}

void TerminalView::paintRow(QPainter& p, int y, const Row& row, int64_t absolute) {
    const int cols = std::min(_model.cols(), int(row.cells.size()));
    const int top = kPadding + y * _cellH;
    const bool reverse = _model.reverseVideo();
    const QColor defaultBg = reverse ? _colors.foreground : _colors.background;

    // Selected columns of this line.
    int selFrom = -1, selTo = -2;
    if (_hasSelection) {
        TextPoint s, e;
        selectionBounds(s, e);
        if (absolute >= s.line && absolute <= e.line) {
            selFrom = absolute == s.line ? s.col : 0;
            selTo = absolute == e.line ? e.col : cols - 1;
        }
    }
    // Search hits on this line: 0 none, 1 hit, 2 current hit.
    std::vector<uint8_t> hit;
    if (!_hits.empty()) {
        for (size_t i = 0; i < _hits.size(); ++i) {
            const TextRange& h = _hits[i];
            if (absolute < h.start.line || absolute > h.end.line)
                continue;
            if (hit.empty())
                hit.assign(size_t(cols), 0);
            const int from = absolute == h.start.line ? h.start.col : 0;
            const int to = absolute == h.end.line ? h.end.col : cols - 1;
            for (int x = std::max(0, from); x <= std::min(to, cols - 1); ++x)
                hit[size_t(x)] = std::max<uint8_t>(hit[size_t(x)], int(i) == _currentHit ? 2 : 1);
        }
    }

    auto styleOf = [&](int x) {
        const Cell& c = row.cells[size_t(x)];
        CellStyle s;
        s.fg = resolve(c.fg, true);
        s.bg = resolve(c.bg, false);
        if (reverse) {
            if (c.fg.isDefault())
                s.fg = _colors.background;
            if (c.bg.isDefault())
                s.bg = _colors.foreground;
        }
        if (c.flags & attr::Inverse)
            std::swap(s.fg, s.bg);
        if (c.flags & attr::Dim)
            s.fg = blend(s.fg, s.bg, 0.45);
        if (c.flags & attr::Invisible)
            s.fg = s.bg;
        if (!hit.empty() && hit[size_t(x)]) {
            s.bg = hit[size_t(x)] == 2 ? _colors.currentSearchHitBackground : _colors.searchHitBackground;
            s.fg = _colors.searchHitForeground;
        } else if (x >= selFrom && x <= selTo) {
            s.bg = over(s.bg, _colors.selection);
        }
        s.variant = ((c.flags & attr::Bold) ? 1 : 0) | ((c.flags & attr::Italic) ? 2 : 0);
        s.decorations = c.flags & (attr::UnderlineMask | attr::Strike | attr::Overline);
        return s;
    };
    auto xAt = [&](int col) {
        return kPadding + std::round(col * _cellW);
    };

    QString text;
    int x = 0;
    while (x < cols) {
        const Cell& c = row.cells[size_t(x)];
        const CellStyle s = styleOf(x);
        const bool simple =
            c.ch < 0x80 && !(c.flags & (attr::HasCombining | attr::WideLead | attr::WideTrail));
        int end = x + 1;
        if (simple) {
            while (end < cols) {
                const Cell& n = row.cells[size_t(end)];
                if (n.ch >= 0x80 || (n.flags & (attr::HasCombining | attr::WideLead | attr::WideTrail)) ||
                    !(styleOf(end) == s))
                    break;
                ++end;
            }
        } else if ((c.flags & attr::WideLead) && end < cols) {
            ++end;
        }
        const QRectF area(xAt(x), top, xAt(end) - xAt(x), _cellH);
        if (s.bg != defaultBg)
            p.fillRect(area, s.bg);

        if (simple) {
            text.resize(0);
            int last = -1;
            for (int k = x; k < end; ++k) {
                const char32_t ch = row.cells[size_t(k)].ch;
                text.append(ch > U' ' ? QChar(char16_t(ch)) : QChar(u' '));
                if (ch > U' ')
                    last = k - x;
            }
            if (last >= 0) {
                text.truncate(last + 1);
                p.setFont(fontFor(s.variant, true));
                p.setPen(s.fg);
                const QFontMetricsF fm(fontFor(s.variant, true));
                p.drawStaticText(QPointF(area.left(), top + _baseline - fm.ascent()),
                                 staticText(text, s.variant));
            }
        } else if (c.ch && !(c.flags & attr::WideTrail) && !drawGraphic(p, c.ch, area, s.fg)) {
            std::string utf8;
            appendUtf8(utf8, c.ch);
            if (c.flags & attr::HasCombining)
                if (const auto* marks = row.marksAt(x))
                    for (char32_t m : *marks)
                        appendUtf8(utf8, m);
            p.setFont(fontFor(s.variant, false));
            p.setPen(s.fg);
            const QStaticText& st = staticText(QString::fromStdString(utf8), s.variant | 4);
            const qreal xo = std::max<qreal>(0, (area.width() - st.size().width()) / 2);
            const QFontMetricsF fm(fontFor(s.variant, false));
            p.save();
            p.setClipRect(area.adjusted(0, 0, _cellW * 0.5, 0));
            p.drawStaticText(QPointF(area.left() + xo, top + _baseline - fm.ascent()), st);
            p.restore();
        }

        if (s.decorations) {
            const qreal thickness = std::max<qreal>(1.0, std::round(_fontSize / 14.0));
            const qreal underlineY = top + _baseline + std::max<qreal>(2.0, std::round(_fontSize / 7.0));
            const auto style = UnderlineStyle((s.decorations & attr::UnderlineMask) >> attr::UnderlineShift);
            QPen pen(s.fg, thickness);
            switch (style) {
            case UnderlineStyle::Single:
                p.fillRect(QRectF(area.left(), underlineY, area.width(), thickness), s.fg);
                break;
            case UnderlineStyle::Double:
                p.fillRect(QRectF(area.left(), underlineY - thickness, area.width(), thickness), s.fg);
                p.fillRect(QRectF(area.left(), underlineY + thickness, area.width(), thickness), s.fg);
                break;
            case UnderlineStyle::Curly: {
                QPainterPath path;
                const qreal amp = std::max<qreal>(1.5, _cellH / 12.0);
                path.moveTo(area.left(), underlineY);
                for (qreal px = area.left(); px < area.right(); px += _cellW / 2)
                    path.quadTo(px + _cellW / 4,
                                underlineY +
                                    ((int(std::lround((px - area.left()) / (_cellW / 2))) % 2) ? amp : -amp),
                                px + _cellW / 2, underlineY);
                p.save();
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(pen);
                p.drawPath(path);
                p.restore();
                break;
            }
            case UnderlineStyle::Dotted:
            case UnderlineStyle::Dashed:
                pen.setStyle(style == UnderlineStyle::Dotted ? Qt::DotLine : Qt::DashLine);
                p.setPen(pen);
                p.drawLine(QPointF(area.left(), underlineY), QPointF(area.right(), underlineY));
                break;
            default:
                break;
            }
            if (s.decorations & attr::Strike)
                p.fillRect(QRectF(area.left(), top + _cellH / 2.0, area.width(), thickness), s.fg);
            if (s.decorations & attr::Overline)
                p.fillRect(QRectF(area.left(), top + 1, area.width(), thickness), s.fg);
        }
        x = end;
    }
}

// ---- Keyboard --------------------------------------------------------------------

bool TerminalView::focusNextPrevChild(bool) {
    return false;
}

bool TerminalView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Every key belongs to the terminal while it has focus (Ctrl+W, Ctrl+Tab...).
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

bool TerminalView::handleShortcut(QKeyEvent* e) {
    const Qt::KeyboardModifiers m =
        e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    const int k = e->key();
    const bool ctrlShift = m == (Qt::ControlModifier | Qt::ShiftModifier);
    if ((ctrlShift && k == Qt::Key_C) || (m == Qt::ControlModifier && k == Qt::Key_Insert)) {
        copySelection();
        return true;
    }
    if ((ctrlShift && k == Qt::Key_V) || (m == Qt::ShiftModifier && k == Qt::Key_Insert)) {
        pasteClipboard();
        return true;
    }
    if (ctrlShift && k == Qt::Key_F) {
        showFindBar();
        return true;
    }
    if (m == Qt::ShiftModifier && (k == Qt::Key_PageUp || k == Qt::Key_PageDown)) {
        scrollBy(k == Qt::Key_PageUp ? _model.rows() - 1 : -(_model.rows() - 1));
        return true;
    }
    if (m & Qt::ControlModifier && !(m & Qt::AltModifier)) {
        if (k == Qt::Key_Plus || k == Qt::Key_Equal) {
            setFontSize(_fontSize + 1);
            return true;
        }
        if (k == Qt::Key_Minus && !(m & Qt::ShiftModifier)) {
            setFontSize(_fontSize - 1);
            return true;
        }
        if (k == Qt::Key_0 && m == Qt::ControlModifier && !(e->modifiers() & Qt::KeypadModifier)) {
            setFontSize(kDefaultFontSize);
            return true;
        }
    }
    return false;
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
    if (handleShortcut(e))
        return;
    const int mods = qtModifiers(e->modifiers());
    const bool keypad = e->modifiers() & Qt::KeypadModifier;
    Key key;
    bool sent = false;
    if (mapKey(e->key(), keypad, key)) {
        _model.sendKey(key, e->key() == Qt::Key_Backtab ? (mods | mod::Shift) : mods);
        sent = true;
    } else {
        const QString text = e->text();
        const bool ctrl = mods & mod::Ctrl;
        const bool alt = mods & mod::Alt;
        if (ctrl && alt && !text.isEmpty() && text.at(0).isPrint()) {
            _model.sendText(text.toStdString()); // AltGr on Windows arrives as Ctrl+Alt
            sent = true;
        } else if (ctrl && ctrlChar(e->key())) {
            _model.sendText(std::string(1, ctrlChar(e->key())), mods & (mod::Ctrl | mod::Alt));
            sent = true;
        } else if (!text.isEmpty()) {
            _model.sendText(text.toStdString(), mods & mod::Alt);
            sent = true;
        }
    }
    if (!sent) {
        QWidget::keyPressEvent(e);
        return;
    }
    if (_scrollOffset)
        scrollToBottom();
    if (_hasSelection) {
        _hasSelection = false;
        update();
    }
}

// ---- Mouse -----------------------------------------------------------------------

bool TerminalView::sendMouse(QMouseEvent* e, MouseAction action) {
    if (!_model.mouseReporting() || (e->modifiers() & Qt::ShiftModifier))
        return false;
    MouseButton button = MouseButton::None;
    const Qt::MouseButton b = action == MouseAction::Move
                                  ? (e->buttons() & Qt::LeftButton     ? Qt::LeftButton
                                     : e->buttons() & Qt::MiddleButton ? Qt::MiddleButton
                                     : e->buttons() & Qt::RightButton  ? Qt::RightButton
                                                                       : Qt::NoButton)
                                  : e->button();
    switch (b) {
    case Qt::LeftButton:
        button = MouseButton::Left;
        break;
    case Qt::MiddleButton:
        button = MouseButton::Middle;
        break;
    case Qt::RightButton:
        button = MouseButton::Right;
        break;
    default:
        break;
    }
    const QPoint c = cellAt(e->position().toPoint());
    MouseEvent ev{action, button, c.x(), c.y(), qtModifiers(e->modifiers())};
    if (action == MouseAction::Move && _reportedButtons == Qt::NoButton && button != MouseButton::None)
        return false; // a drag that began as a selection stays one
    const bool reported = _model.sendMouse(ev);
    if (action == MouseAction::Press && reported)
        _reportedButtons |= e->button();
    if (action == MouseAction::Release)
        _reportedButtons &= ~e->button();
    return reported || (action == MouseAction::Move && _model.mouseReporting());
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    if (sendMouse(e, MouseAction::Press))
        return;
    if (e->button() == Qt::MiddleButton) {
        QClipboard* cb = QGuiApplication::clipboard();
        pasteText(cb->text(cb->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard));
        return;
    }
    if (e->button() != Qt::LeftButton)
        return;
    if ((e->modifiers() & Qt::ControlModifier) && openLinkAt(e->position().toPoint()))
        return;
    const TextPoint p = pointAt(e->position().toPoint());
    const bool triple =
        _lastDoubleClick.isValid() &&
        _lastDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (triple) {
        _selectMode = SelectMode::Lines;
        _selAnchor = _selExtent = p;
        _hasSelection = true;
        _selecting = true;
        _lastDoubleClick.invalidate();
    } else if (e->modifiers() & Qt::ShiftModifier && _hasSelection) {
        extendSelection(p); // Shift+click extends the selection
        _selecting = true;
    } else {
        _selectMode = SelectMode::Chars;
        _selAnchor = _selExtent = p;
        _hasSelection = false;
        _selecting = true;
    }
    update();
}

std::string TerminalView::linkAt(const QPoint& pos) {
    const QPoint c = cellAt(pos);
    const int line = c.y() - _scrollOffset;
    const Row* row = &_rowScratch;
    if (line >= 0)
        row = &_model.screenRow(line);
    else
        _model.lineAt(line, _rowScratch);
    return _model.hyperlink(row->cells[size_t(c.x())].link);
}

bool TerminalView::openLinkAt(const QPoint& pos) {
    const QUrl url(QString::fromStdString(linkAt(pos)));
    // Links come from the remote side: only web and mail links are opened, and only on
    // the user's Ctrl+click.
    static const QStringList schemes = {QStringLiteral("http"), QStringLiteral("https"),
                                        QStringLiteral("mailto")};
    if (!url.isValid() || !schemes.contains(url.scheme().toLower()))
        return false;
    QDesktopServices::openUrl(url);
    return true;
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Press))
        return;
    if (e->button() != Qt::LeftButton)
        return;
    const TextPoint p = pointAt(e->position().toPoint());
    _selectMode = SelectMode::Words;
    _selAnchor = _selExtent = p;
    _hasSelection = true;
    _selecting = true;
    _lastDoubleClick.start();
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Move))
        return;
    if (!_selecting || !(e->buttons() & Qt::LeftButton)) {
        if (e->buttons() == Qt::NoButton) {
            const std::string link = linkAt(e->position().toPoint());
            const QString tip =
                link.empty() ? QString() : tr("%1\nCtrl+click to open").arg(QString::fromStdString(link));
            if (tip != toolTip())
                setToolTip(tip);
        }
        return;
    }
    const QPoint pos = e->position().toPoint();
    if (pos.y() < kPadding)
        scrollBy(1);
    else if (pos.y() >= kPadding + _model.rows() * _cellH)
        scrollBy(-1);
    extendSelection(pointAt(pos));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Release))
        return;
    if (e->button() != Qt::LeftButton || !_selecting)
        return;
    _selecting = false;
    if (_hasSelection) {
        QClipboard* cb = QGuiApplication::clipboard();
        if (cb->supportsSelection())
            cb->setText(selectedText(), QClipboard::Selection);
    }
}

void TerminalView::extendSelection(TextPoint to) {
    if (to == _selExtent && _hasSelection)
        return;
    _selExtent = to;
    _hasSelection = _selectMode != SelectMode::Chars || _selExtent != _selAnchor;
    update();
}

void TerminalView::wheelEvent(QWheelEvent* e) {
    _wheelRemainder += e->angleDelta().y();
    const int notches = _wheelRemainder / 120;
    _wheelRemainder %= 120;
    if (!notches)
        return;
    const QPoint c = cellAt(e->position().toPoint());
    if (_model.mouseReporting() && !(e->modifiers() & Qt::ShiftModifier)) {
        for (int i = 0; i < std::abs(notches); ++i)
            _model.sendMouse({MouseAction::Press, notches > 0 ? MouseButton::WheelUp : MouseButton::WheelDown,
                              c.x(), c.y(), qtModifiers(e->modifiers())});
        return;
    }
    if (_model.isAlternateScreen()) {
        // Full-screen programs have no scroll-back: the wheel moves their cursor instead.
        for (int i = 0; i < std::abs(notches) * 3; ++i)
            _model.sendKey(notches > 0 ? Key::Up : Key::Down);
        return;
    }
    scrollBy(notches * 3);
}

void TerminalView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    _model.sendFocus(true);
    if (_lastCursor.visible)
        update(rowRect(_lastCursor.y));
}

void TerminalView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    _model.sendFocus(false);
    if (_lastCursor.visible)
        update(rowRect(_lastCursor.y));
}

void TerminalView::contextMenuEvent(QContextMenuEvent* e) {
    if (_model.mouseReporting() && !(e->modifiers() & Qt::ShiftModifier))
        return;
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("Copy"), this, &TerminalView::copySelection);
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    copy->setEnabled(_hasSelection);
    menu.addAction(tr("Paste"), this, &TerminalView::pasteClipboard)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V));
    menu.addSeparator();
    menu.addAction(tr("Find…"), this, &TerminalView::showFindBar)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    menu.exec(e->globalPos());
}

// ---- Selection and clipboard -----------------------------------------------------

void TerminalView::selectionBounds(TextPoint& start, TextPoint& end) const {
    start = std::min(_selAnchor, _selExtent);
    end = std::max(_selAnchor, _selExtent);
    if (_selectMode == SelectMode::Words) {
        start = _model.wordAt(start).start;
        end = _model.wordAt(end).end;
    } else if (_selectMode == SelectMode::Lines) {
        start = _model.lineAtPoint(start).start;
        end = _model.lineAtPoint(end).end;
    }
}

QString TerminalView::selectedText() const {
    if (!_hasSelection)
        return {};
    TextPoint s, e;
    selectionBounds(s, e);
    return QString::fromStdString(_model.textBetween(s, e));
}

void TerminalView::setSelection(TextPoint from, TextPoint to) {
    _selectMode = SelectMode::Chars;
    _selAnchor = from;
    _selExtent = to;
    _hasSelection = true;
    _selecting = false;
    update();
}

void TerminalView::clearSelection() {
    _hasSelection = false;
    update();
}

void TerminalView::copySelection() {
    if (_hasSelection)
        QGuiApplication::clipboard()->setText(selectedText());
}

void TerminalView::pasteClipboard() {
    pasteText(QGuiApplication::clipboard()->text());
}

void TerminalView::pasteText(const QString& text) {
    if (text.isEmpty())
        return;
    _model.paste(text.toStdString());
    scrollToBottom();
}

// ---- Search ----------------------------------------------------------------------

void TerminalView::showFindBar() {
    _findBar->activate();
    _findBar->move(width() - kScrollBarWidth - _findBar->width() - 12, 8);
    if (!_findBar->text().isEmpty())
        findText(_findBar->text());
}

int TerminalView::findText(const QString& text) {
    _query = text;
    if (_findBar->text() != text)
        _findBar->setText(text);
    _hits = text.isEmpty() ? std::vector<TextRange>{} : _model.find(text.toStdString());
    _currentHit = _hits.empty() ? -1 : int(_hits.size()) - 1;
    if (_currentHit >= 0)
        scrollToLine(_hits[size_t(_currentHit)].start.line);
    _findBar->setResult(_currentHit, int(_hits.size()));
    update();
    return int(_hits.size());
}

void TerminalView::findNext(bool older) {
    if (_query.isEmpty())
        return;
    // Output may have arrived since: search again and continue from the same place.
    const TextPoint from = _currentHit >= 0 ? _hits[size_t(_currentHit)].start : TextPoint{INT64_MAX, 0};
    _hits = _model.find(_query.toStdString());
    if (_hits.empty()) {
        _currentHit = -1;
    } else if (older) {
        _currentHit = -1;
        for (int i = int(_hits.size()) - 1; i >= 0; --i)
            if (_hits[size_t(i)].start < from) {
                _currentHit = i;
                break;
            }
        if (_currentHit < 0)
            _currentHit = int(_hits.size()) - 1; // wrap around to the newest
    } else {
        _currentHit = -1;
        for (size_t i = 0; i < _hits.size(); ++i)
            if (from < _hits[i].start) {
                _currentHit = int(i);
                break;
            }
        if (_currentHit < 0)
            _currentHit = 0; // wrap around to the oldest
    }
    if (_currentHit >= 0)
        scrollToLine(_hits[size_t(_currentHit)].start.line);
    _findBar->setResult(_currentHit, int(_hits.size()));
    update();
}

} // namespace velmor::ui
