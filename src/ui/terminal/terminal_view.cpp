#include "ui/terminal/terminal_view.h"

#include "terminal/palette.h"
#include "ui/fonts.h"
#include "ui/terminal/parse_scheduler.h"
#include "ui/terminal/terminal_find_bar.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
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
// A view being shown parses what it holds before its first paint, up to this long.
constexpr qint64 kShowParseNs = 25'000'000;

} // namespace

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

} // namespace velmor::ui
