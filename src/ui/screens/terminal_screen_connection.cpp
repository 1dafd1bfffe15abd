// TerminalScreen's connection flow: the attempts (credentials of the host and of each
// jump host, a password asked for when there are none, one SshSession per attempt),
// what the session's events do to the status, the reconnect rules (which failures are
// retried, the backoff and its countdown, "Always connected"), which forwards the
// session serves and which it leaves to another session of the host until it can take
// them over (forward_claims), and the output's way to the view with its
// acknowledgements. The widgets that show the result are in
// terminal_screen_widgets; terminal_screen.cpp builds the screen and refreshes them
// from the state kept here.
//
// Invariants: at most one attempt owns the screen (`_attemptSerial`; an attempt that a
// reconnect took over ends without touching it); a torn-down session's signals never
// reach the screen (subscriptions go first); nothing here touches the screen after it
// has closed, and every coroutine re-checks that after each wait.
#include "controller/app_controller.h"
#include "ui/elements/prompts.h"
#include "ui/screens/forwards_panel.h"
#include "ui/screens/jump_hops.h"
#include "ui/screens/terminal_screen.h"
#include "ui/screens/terminal_screen_widgets.h"
#include "ui/terminal/terminal_view.h"

#include <algorithm>
#include <vector>

namespace velmor::ui {

using namespace std::chrono_literals;

// ---- Reconnect rules ---------------------------------------------------------------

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
        } else if (reuseCredentials &&
                   !signsInWithNothing({_lastPassword, _lastPrivateKey, _lastPassphrase, false})) {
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

        // Forwards another session of the host already serves are held back here.
        _forwardClaims = ForwardClaims::Holder(ForwardClaims::shared());
        _forwardsHeld.clear();
        for (int i = 0; i < _host.forwards.size(); ++i) {
            const auto offered = [screen = QPointer<TerminalScreen>(this), serial, i] {
                return screen && screen->_takeOverForward(serial, i);
            };
            _forwardsHeld << !_forwardClaims.claim(_host.id, _host.forwards[i], offered);
        }

        _ssh = _options.createSession();
        SshSession* session = _ssh.get();
        session->setManualAcknowledge(true);
        _sessionStart = _fedBytes;
        _sessionAcknowledged = 0;
        _outputSubscription = connect(session, &SshSession::output, this, &TerminalScreen::_onOutput);
        _eventSubscription = connect(session, &SshSession::events, this, &TerminalScreen::_handleEvent);
        connect(session, &SshSession::forwardStatus, this,
                [this, session](int index, const SshForwardStatus& status) {
                    if (_ssh.get() == session)
                        _parts->forwards->setStatus(index, status);
                });
        for (int i = 0; i < _forwardsHeld.size(); ++i)
            _parts->forwards->setServedElsewhere(i, _forwardsHeld[i]);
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
        for (int i = 0; i < config.forwards.size() && i < _forwardsHeld.size(); ++i)
            config.forwards[i].held = _forwardsHeld[i];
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
    // The forwards go to another session of the host only once this one's listeners
    // are closed, when this returns.
    ForwardClaims::Holder claims = std::move(_forwardClaims);
    if (!session)
        co_return;
    // The screen may be gone when this resumes; only the session is touched.
    co_await session->close();
}

bool TerminalScreen::_takeOverForward(quint64 attempt, int index) {
    if (_closed || attempt != _attemptSerial || !_ssh || index < 0 || index >= _forwardsHeld.size() ||
        !_forwardsHeld[index])
        return false;
    _forwardsHeld[index] = false;
    _ssh->startForward(index);
    SshForwardStatus starting;
    starting.state = SshForwardStatus::State::Starting;
    _parts->forwards->setStatus(index, starting);
    return true;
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
        // The session's listeners are closed: its forwards go to another session.
        _forwardClaims.reset();
        _parts->forwards->setAll(SshForwardStatus::State::Stopped, false);
        if (_alwaysConnected)
            _scheduleReconnect();
        else
            _status = kClosed;
        _refresh();
    } else if (event.startsWith(QLatin1String("error:"))) {
        // A failed attempt never listened; a session that fails while connected gives
        // its forwards back with "closed", once its listeners are closed.
        if (_status != kConnected)
            _forwardClaims.reset();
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

} // namespace velmor::ui
