#pragma once
// What the terminal screen tests share:
//   ManualTimers     the screen's reconnect timer and countdown ticker, run by hand;
//   PasswordPrompts  password prompts answered from a queue (every request is kept);
//   ScriptedSession  an SshSession the test drives (events, output), recording what
//                    the screen sends it (keys, sizes, acknowledgements);
//   SessionWindow    a window with a screen stack over a controller in a temporary
//                    vault folder, and helpers to open a TerminalScreen and read what
//                    it shows;
//   kShellWait       how long a live session may take to connect or answer.

#include "controller/app_controller.h"
#include "support/await_task.h"
#include "support/wait.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/terminal_screen.h"
#include "ui/terminal/terminal_view.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QCoroSignal>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace velmor::test {

// The longest wait for a real SSH session to connect or for its shell to answer. A wait
// ends as soon as what it waits for happens; this bound only has to hold on a 2-core
// machine that builds at the same time, where sshd, the shells and the test share
// what is left of it.
constexpr int kShellWait = 60000;

// Timers that fire only when the test moves time on.
class ManualTimers {
public:
    struct Entry {
        qint64 due = 0;
        qint64 interval = 0;
        bool repeating = false;
        bool alive = true;
        std::function<void()> fire;
    };

    class Timer final : public ui::TerminalScreen::Timer {
    public:
        explicit Timer(ManualTimers* owner) : _owner(owner) {}
        ~Timer() override {
            if (_entry)
                _entry->alive = false;
        }
        void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) override {
            if (_entry)
                _entry->alive = false;
            _entry = std::make_shared<Entry>();
            _entry->due = _owner->now + interval.count();
            _entry->interval = interval.count();
            _entry->repeating = repeating;
            _entry->fire = std::move(fire);
            _owner->_entries.push_back(_entry);
        }

    private:
        ManualTimers* _owner;
        std::shared_ptr<Entry> _entry;
    };

    std::function<std::unique_ptr<ui::TerminalScreen::Timer>()> factory() {
        return [this] {
            return std::make_unique<Timer>(this);
        };
    }

    // Moves time on, firing every timer that falls due, in order of time.
    void advance(std::chrono::milliseconds by) {
        const qint64 target = now + by.count();
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& e : _entries)
                if (e->alive && e->due <= target && (!next || e->due < next->due))
                    next = e;
            if (!next)
                break;
            now = next->due;
            if (next->repeating)
                next->due += next->interval;
            else
                next->alive = false;
            const std::function<void()> fire = next->fire;
            fire();
        }
        now = target;
        std::erase_if(_entries, [](const auto& e) { return !e->alive; });
    }

    // Timers that will still fire.
    int active() const {
        return static_cast<int>(
            std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return e->alive; }));
    }

    qint64 now = 0;

private:
    std::vector<std::shared_ptr<Entry>> _entries;
};

// Confirmations say no; passwords come from a queue (none left: cancel).
class PasswordPrompts : public ui::Prompts {
public:
    // Answers confirmations from `confirmAnswers` (no when it runs out).
    QCoro::Task<bool> confirm(QWidget*, ui::ConfirmRequest request) override {
        confirmed.push_back(request);
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> askPassword(QWidget*, ui::PasswordRequest request) override {
        asked.push_back(request);
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }

    std::deque<std::optional<QString>> answers;
    std::vector<ui::PasswordRequest> asked;
    std::deque<bool> confirmAnswers;
    std::vector<ui::ConfirmRequest> confirmed;
};

// What one scripted session saw; outlives the session, which the screen deletes.
struct SessionRecord {
    SshBackendConfig config;
    bool connectCalled = false;
    bool closed = false;
    bool manualAcknowledge = false;
    QByteArray written;
    std::vector<std::pair<int, int>> resizes;
    qint64 acknowledged = 0;
};

// The one-shot signal a scripted connect waits for. It lives apart from the session,
// held by the waiting coroutine, so a session deleted mid-connect still lets that
// coroutine finish (a queued signal to a deleted object would be dropped).
class SettleSignal final : public QObject {
    Q_OBJECT
signals:
    void settled();
};

// An SshSession driven by the test. connect() waits until the test calls open() or
// fail(), or until close(); close() ends an open shell with "closed", as a real one does.
class ScriptedSession final : public SshSession {
    Q_OBJECT
public:
    explicit ScriptedSession(std::shared_ptr<SessionRecord> record) : _record(std::move(record)) {}
    ~ScriptedSession() override {
        // As the real session does: a connect still waiting resumes later, not inside
        // the destructor.
        if (!_settledOnce)
            QMetaObject::invokeMethod(
                _settle.get(), [s = _settle] { emit s->settled(); }, Qt::QueuedConnection);
    }

    QCoro::Task<void> connect(SshBackendConfig config) override {
        _record->config = config;
        _record->connectCalled = true;
        if (!_settledOnce) {
            const std::shared_ptr<SettleSignal> settle = _settle;
            co_await qCoro(settle.get(), &SettleSignal::settled);
        }
    }
    void write(const QByteArray& bytes) override { _record->written += bytes; }
    void resize(int columns, int rows) override { _record->resizes.emplace_back(columns, rows); }
    QCoro::Task<void> close() override {
        _record->closed = true;
        if (_open) {
            _open = false;
            emit events(QStringLiteral("closed"));
        }
        settle();
        co_return;
    }
    void setManualAcknowledge(bool manual) override { _record->manualAcknowledge = manual; }
    void acknowledge(qint64 bytes) override { _record->acknowledged += bytes; }

    // ---- The test's side ----
    void open() {
        _open = true;
        emit events(QStringLiteral("connected"));
        settle();
    }
    void fail(const QString& message) {
        emit events(QStringLiteral("error:") + message);
        settle();
    }
    void send(const QByteArray& bytes) { emit output(bytes); }
    void end() {
        _open = false;
        emit events(QStringLiteral("closed"));
    }

private:
    void settle() {
        if (_settledOnce)
            return;
        _settledOnce = true;
        emit _settle->settled();
    }

    std::shared_ptr<SessionRecord> _record;
    std::shared_ptr<SettleSignal> _settle = std::make_shared<SettleSignal>();
    bool _open = false;
    bool _settledOnce = false;
};

// Applies the application's theme once, so widgets are measured as in the program.
inline void applyThemeOnce() {
    static bool done = false;
    if (!done) {
        ui::applyTheme(*qApp);
        done = true;
    }
}

class SessionWindow {
public:
    explicit SessionWindow(const QString& serverUrl = {}) {
        applyThemeOnce();
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.defaultServerUrl = serverUrl.isEmpty() ? QStringLiteral("http://127.0.0.1:9") : serverUrl;
        options.syncDebounceMs = 3600 * 1000;
        options.autoSyncIntervalMs = 3600 * 1000;
        controller = std::make_unique<AppController>(std::move(options));
        awaitTask(controller->initialize());
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new ui::ScreenStack(window.get());
        layout->addWidget(stack);
        notices = new ui::Notices(window.get());
        scope = std::make_unique<ui::AppScope>(ui::AppScope{*controller, *stack, *notices, prompts, {}});
        stack->setFirstScreen(new QWidget);
        window->resize(1000, 700);
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(window.get());
    }

    ~SessionWindow() {
        window.reset();
        // Let sessions that are still closing finish before the controller goes.
        spin(50);
        controller->dispose();
    }

    // Options with hand-run timers and scripted sessions.
    ui::TerminalScreen::Options scriptedOptions() {
        ui::TerminalScreen::Options options;
        options.createTimer = timers.factory();
        options.createSession = [this] {
            auto record = std::make_shared<SessionRecord>();
            records.push_back(record);
            auto session = std::make_unique<ScriptedSession>(record);
            sessions.push_back(session.get());
            return session;
        };
        return options;
    }

    ui::TerminalScreen* open(const Host& host, ui::TerminalScreen::Options options) {
        auto* screen = new ui::TerminalScreen(*scope, host, std::move(options));
        stack->push(screen);
        return screen;
    }

    // The newest scripted session, or nullptr when it has been deleted.
    ScriptedSession* lastSession() const { return sessions.empty() ? nullptr : sessions.back().data(); }

    QTemporaryDir dir;
    std::unique_ptr<AppController> controller;
    PasswordPrompts prompts;
    ManualTimers timers;
    std::unique_ptr<QWidget> window;
    ui::ScreenStack* stack = nullptr;
    ui::Notices* notices = nullptr;
    std::unique_ptr<ui::AppScope> scope;
    std::vector<std::shared_ptr<SessionRecord>> records;
    std::vector<QPointer<ScriptedSession>> sessions;
};

// ---- Reading and using the screen ---------------------------------------------------

inline QString stripText(ui::TerminalScreen* s) {
    auto* strip = s->findChild<QWidget*>(QStringLiteral("connectionStrip"));
    if (!strip || !strip->isVisible())
        return {};
    return strip->findChild<ui::ElidedLabel*>(QStringLiteral("stripText"))->text();
}

inline QString stripButton(ui::TerminalScreen* s) {
    auto* strip = s->findChild<QWidget*>(QStringLiteral("connectionStrip"));
    if (!strip || !strip->isVisible())
        return {};
    return strip->findChild<QPushButton*>(QStringLiteral("stripButton"))->text();
}

inline void pressStripButton(ui::TerminalScreen* s) {
    QTest::mouseClick(s->findChild<QPushButton*>(QStringLiteral("stripButton")), Qt::LeftButton);
}

inline QString footerText(ui::TerminalScreen* s) {
    return s->findChild<QLabel*>(QStringLiteral("footerText"))->text();
}

inline QString pillText(ui::TerminalScreen* s) {
    return s->findChild<QWidget*>(QStringLiteral("statusPill"))->toolTip();
}

inline bool overlayShown(ui::TerminalScreen* s) {
    return s->findChild<QWidget*>(QStringLiteral("connectingOverlay"))->isVisible();
}

// Opens "Session options" with its button and picks the item with this value.
inline void chooseFromMenu(ui::TerminalScreen* s, const QString& value) {
    QTest::mouseClick(s->findChild<QToolButton*>(QStringLiteral("sessionOptionsButton")), Qt::LeftButton);
    auto* menu = s->findChild<QMenu*>(QStringLiteral("sessionMenu"));
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
        if (action->data().toString() == value) {
            action->trigger();
            menu->close();
            return;
        }
    }
    FAIL() << "no menu item " << value.toStdString();
}

inline QString screenText(ui::TerminalScreen* s) {
    return QString::fromStdString(s->terminal().screenText());
}

// Types text into the terminal view as key presses.
inline void type(ui::TerminalScreen* s, const QString& text) {
    QTest::keyClicks(s->view(), text);
}

inline void pressEnter(ui::TerminalScreen* s) {
    QTest::keyClick(s->view(), Qt::Key_Return);
}

} // namespace velmor::test
