#pragma once
// TerminalScreen: the full-page screen in which the user works on one host over SSH.
//
// It finds the credentials (the host's identity, or a password typed into a prompt;
// the same for each jump host on the way, see ui/screens/jump_hops), runs one
// SshSession per connection attempt, shows the shell in a TerminalView over a
// TerminalModel that lives as long as the screen (so earlier output stays above new
// output), and reconnects by itself while "Always connected" is on: after 2, 4, 8,
// 16 and then every 30 seconds, with a countdown in the connection strip. Failures
// whose text says retrying cannot help (authentication, a locked vault, a bad key)
// are never retried automatically.
//
// Port forwards belong to the host (ui/screens/forward_claims): a forward that another
// session of the same host already listens for is held back in this session's
// connection and shown as served there; when that session ends, this one takes it over
// and starts it in its running connection.
//
// Data path: keys are encoded by the view inside the key event and written to the
// session at once; the session's output is fed to the view, which parses it in
// bounded slices per event-loop turn (a background tab's view with a small share).
// Output is acknowledged to the session only as it is parsed, so the SSH worker stops
// reading while more than its read window (NativeSshSession::Options) waits and a
// flood never outruns the window.
//
// Ownership: the screen owns its model, view, session and timers; it keeps the Host it
// was opened with for its whole life and reaches the controller through the scope
// for three things only (unlocked or not, identityById, saveHost).
//
// Lifetime: the screen counts as closed from the moment it leaves the screen stack
// (back, a cancelled password prompt, the lock closing every screen above the first);
// it then cancels both timers and tears its session down without waiting, and every
// coroutine that resumes afterwards changes nothing. A screen that lives outside the
// stack (a workspace tab or pane) closes itself the same way when it is asked to
// close (back, a cancelled prompt, goBack() from its owner) and then emits closed(),
// after which its owner removes and deletes it; one that is destroyed first counts
// as closed then.
//
// Thread: the UI thread only. Nothing here raises: every failure of a connection is
// shown in the connection strip.
//
// Files: terminal_screen.cpp builds the screen and shows its state;
// terminal_screen_connection.cpp holds the connection flow (attempts, prompts,
// status, reconnect rules, the output's acknowledgements); terminal_screen_widgets
// the widgets that show it.

#include "models/host.h"
#include "ssh/ssh_session.h"
#include "terminal/terminal_model.h"
#include "ui/elements/app_scope.h"
#include "ui/screens/forward_claims.h"

#include <QCoroTask>
#include <QHash>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMenu;

namespace velmor::ui {

class TerminalView;

class TerminalScreen : public QWidget {
    Q_OBJECT

public:
    // A one-shot or repeating timer on the UI thread. The screen makes its reconnect
    // timer and countdown ticker through a factory, so tests can run time by hand.
    class Timer {
    public:
        // Stops the timer: it never fires after this, even when destroyed inside `fire`.
        virtual ~Timer() = default;
        // Runs `fire` after `interval`, then every `interval` when repeating.
        virtual void start(std::chrono::milliseconds interval, bool repeating,
                           std::function<void()> fire) = 0;
    };

    struct Options {
        // A new session for each connection attempt. Default: createSshSession().
        std::function<std::unique_ptr<SshSession>()> createSession;
        // A new, idle timer. Default: one over QTimer.
        std::function<std::unique_ptr<Timer>()> createTimer;
    };

    // Statuses (the values of status()).
    static const QString kConnecting;
    static const QString kConnected;
    static const QString kReconnecting;
    static const QString kClosed;
    static const QString kError;

    TerminalScreen(AppScope& scope, Host host, Options options = {}, QWidget* parent = nullptr);
    ~TerminalScreen() override;

    // The label and colour shown for a status; unknown values count as "connecting".
    static QString statusLabel(const QString& status);
    static QColor statusColor(const QString& status);
    // Whether an automatic reconnect may help after a failure with this text. Where
    // the text names the host, the host's own words do not count: a host called
    // "authentication.lan" that cannot be resolved is still retried.
    static bool isRetryable(const QString& message, const QString& host = QString());

    // ---- State (read-only) ----
    const Host& host() const { return _host; }
    const QString& status() const { return _status; }
    const std::optional<QString>& message() const { return _message; }
    int countdown() const { return _countdown; }
    int attempt() const { return _attempt; }
    bool alwaysConnected() const { return _alwaysConnected; }
    bool hasOutput() const { return _hasOutput; }
    bool connecting() const { return _connecting; }
    bool reconnectPending() const { return _reconnectTimer != nullptr; }
    // False from the moment the screen has left the stack.
    bool isOpen() const { return !_closed; }
    SshSession* session() const { return _ssh.get(); }
    TerminalView* view() const { return _view; }
    terminal::TerminalModel& terminal() { return *_terminal; }

    // ---- What the user does ----
    // Closes the screen (the back button and the platform's Back key).
    void goBack();
    // Starts the first connection now rather than when the screen is first shown
    // (a tab opened or restored in the background). Does nothing after the first time.
    void start();
    // Reconnects now: the backoff starts afresh and the identity is looked up again.
    void reconnect();
    // The strip's "Stop": no automatic reconnect until asked again.
    void stopReconnect();
    // Flips "Always connected" and saves it on the host (a failed save is ignored).
    void toggleAlwaysConnected();
    // Empties the view and homes the cursor, locally only.
    void clearScreen();
    // Opens the host's files (the file browser) in a tab beside this screen's.
    void openFiles();
    // The key that does it, taken by the workspace (the view takes every key it sees).
    static inline const QKeySequence kFilesShortcut{Qt::CTRL | Qt::SHIFT | Qt::Key_O};
    // The "Session options" menu, built for the current state (not shown).
    QMenu* buildMenu();

signals:
    // The state shown changed (status, message, countdown, flags).
    void stateChanged();
    // Output of the session reached the view (emitted once per chunk).
    void outputArrived();
    // The screen closed while outside a screen stack: its session is being torn down
    // and its owner should now remove it.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The pty's size until the view has measured itself.
    static constexpr int kDefaultColumns = 80;
    static constexpr int kDefaultRows = 24;

    QCoro::Task<void> _connect(bool reuseCredentials = false);
    QCoro::Task<void> _reconnect(bool fromAuto = false);
    void _scheduleReconnect();
    void _cancelReconnect();
    void _stopReconnect();
    QCoro::Task<void> _teardown();
    void _handleEvent(const QString& event);
    void _handleFailure(const QString& message);
    // The forward at `index`, held back in attempt `attempt`, is this screen's now:
    // started in the running session. False when that attempt is over.
    bool _takeOverForward(quint64 attempt, int index);
    // Asks for the password of `user`; `detail` names where (the host, or the jump host).
    QCoro::Task<std::optional<QString>> _askPassword(QString user, QString detail);
    void _clearScreen();
    QCoro::Task<void> _toggleAlwaysConnected();

    void _onOutput(const QByteArray& chunk);
    void _acknowledgeParsed();
    void _close();
    void _dispose();
    void _refresh();
    void _layoutForWidth();

    AppScope& _scope;
    const Host _host;
    Options _options;

    // Declared before the view, which refers to it; the destructor deletes the view
    // first.
    std::unique_ptr<terminal::TerminalModel> _terminal;
    TerminalView* _view = nullptr;

    std::unique_ptr<SshSession> _ssh;
    // The forwards the current session serves, and those it waits for (held back in its
    // connection): released once that session's listeners are closed.
    ForwardClaims::Holder _forwardClaims;
    QList<bool> _forwardsHeld;
    QMetaObject::Connection _outputSubscription;
    QMetaObject::Connection _eventSubscription;
    QString _status = kConnecting;
    std::optional<QString> _message;
    bool _connecting = false;
    bool _hasOutput = false;
    bool _alwaysConnected;
    int _attempt = 0;
    int _countdown = 0;
    std::unique_ptr<Timer> _reconnectTimer;
    std::unique_ptr<Timer> _countdownTicker;
    std::optional<QString> _lastPassword;
    QHash<QString, QString> _hopPasswords; // asked for jump hosts, by host id; memory only
    std::optional<QString> _lastPrivateKey;
    std::optional<QString> _lastPassphrase;

    // An attempt that a reconnect has taken over ends without touching the screen.
    quint64 _attemptSerial = 0;
    // The size the running session's pty was requested with.
    int _requestedColumns = 0;
    int _requestedRows = 0;
    // Output flow: bytes fed to the view in all, where the current session's output
    // starts in that count, and how much of it has been acknowledged.
    qint64 _fedBytes = 0;
    qint64 _sessionStart = 0;
    qint64 _sessionAcknowledged = 0;

    bool _started = false;
    bool _inStack = false;
    bool _closed = false;

    // Widgets (owned by the Qt tree).
    class Parts;
    std::unique_ptr<Parts> _parts;
};

} // namespace velmor::ui
