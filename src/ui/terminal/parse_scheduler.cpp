#include "ui/terminal/parse_scheduler.h"

#include "ui/terminal/terminal_view.h"

#include <QCoreApplication>
#include <algorithm>

namespace velmor::ui {

namespace {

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

} // namespace

ParseScheduler& ParseScheduler::instance() {
    if (!slot())
        slot() = new ParseScheduler(QCoreApplication::instance());
    return *slot();
}

QPointer<ParseScheduler>& ParseScheduler::slot() {
    static QPointer<ParseScheduler> self;
    return self;
}

ParseScheduler::ParseScheduler(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ParseScheduler::run);
    _clock.start();
}

void ParseScheduler::add(TerminalView* view) {
    if (std::find(_views.begin(), _views.end(), view) == _views.end())
        _views.push_back(view);
    arm();
}

void ParseScheduler::remove(TerminalView* view) {
    _views.erase(std::remove(_views.begin(), _views.end(), view), _views.end());
}

void ParseScheduler::endTurnSoon() {
    if (!_timer.isActive() || _timer.interval() > 0)
        _timer.start(0);
}

void ParseScheduler::arm() {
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

void ParseScheduler::run() {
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

} // namespace velmor::ui
