#pragma once
// ParseScheduler: parses the output waiting in every TerminalView of the UI thread, in
// small pieces between the event loop's other work, so that a flood of output never
// stalls typing or painting.
//
// One per application (a child of it). It holds the views that have bytes waiting;
// each run of its timer is one turn: the shown views parse first, sharing about 3 ms,
// then the hidden ones (background tabs) in turn, starting one further each time, from
// a credit earned at about 15% of wall time and spent in turns of at most 0.3 ms. Every
// byte is still parsed, in order, whether its view is shown or not.
//
// Thread: the UI thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <vector>

namespace velmor::ui {

class TerminalView;

class ParseScheduler final : public QObject {
public:
    // The scheduler, created on first use.
    static ParseScheduler& instance();
    // The scheduler when there is one (none after the application has gone).
    static ParseScheduler* existing() { return slot().data(); }

    // Turns so far; a view's immediate parsing is counted per turn.
    quint64 turn() const { return _turn; }

    // A view with bytes waiting; it stays until it has none left (or is removed).
    void add(TerminalView* view);
    void remove(TerminalView* view);
    // Makes the current turn end at the next pass of the event loop.
    void endTurnSoon();

private:
    explicit ParseScheduler(QObject* parent);
    // Starts the next turn: at once while a shown view waits, soon while only hidden
    // ones do.
    void arm();
    void run();
    static QPointer<ParseScheduler>& slot();

    std::vector<TerminalView*> _views; // views with bytes waiting (removed when destroyed)
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastRun = 0;
    qint64 _credit = 0;
    size_t _nextHidden = 0;
    quint64 _turn = 0;
};

} // namespace velmor::ui
