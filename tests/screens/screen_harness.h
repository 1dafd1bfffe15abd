#pragma once
// What the screen tests share: a controller over a temporary vault folder with a
// manual clock, a window holding the screen stack and notices, prompts answered by
// the test, and the scope that joins them.

#include "controller/app_controller.h"
#include "session/session.h"
#include "support/controller_access.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <deque>
#include <memory>
#include <ostream>

// Readable texts in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace velmor::test {

// Confirmations answered from a queue (no answer left: "no"); every question is kept.
class ScriptedPrompts : public ui::Prompts {
public:
    QCoro::Task<bool> confirm(QWidget*, ui::ConfirmRequest request) override {
        asked.push_back(request);
        bool answer = false;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }

    // Secrets answered from their own queue (none left: the user cancelled).
    QCoro::Task<std::optional<QString>> askPassword(QWidget*, ui::PasswordRequest request) override {
        passwordsAsked.push_back(request);
        std::optional<QString> answer;
        if (!passwords.empty()) {
            answer = passwords.front();
            passwords.pop_front();
        }
        co_return answer;
    }

    std::deque<bool> answers;
    std::vector<ui::ConfirmRequest> asked;
    std::deque<std::optional<QString>> passwords;
    std::vector<ui::PasswordRequest> passwordsAsked;
};

// Applies the application's theme once, so widgets are measured and laid out as in
// the program.
inline void applyThemeOnce() {
    static bool done = false;
    if (!done) {
        ui::applyTheme(*qApp);
        done = true;
    }
}

// Where a host card draws its options button (the right-most of its two buttons).
inline QPoint optionsButtonAt(const QWidget* card) {
    return {card->width() - 10 - 19, card->height() / 2};
}

class ScreenHarness {
public:
    explicit ScreenHarness(std::unique_ptr<AppController> controller = nullptr) {
        applyThemeOnce();
        if (!controller) {
            AppController::Options options;
            options.store = std::make_unique<LocalStore>(dir.path());
            options.clock = &clock;
            controller = std::make_unique<AppController>(std::move(options));
        }
        _controller = std::move(controller);
        window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("velmorRoot"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new ui::ScreenStack(window.get());
        layout->addWidget(stack);
        notices = new ui::Notices(window.get());
        scope = std::make_unique<ui::AppScope>(ui::AppScope{*_controller, *stack, *notices, prompts, {}});
        window->resize(1000, 760);
    }

    ~ScreenHarness() {
        // Screens refer to the controller: they go first.
        window.reset();
        _controller->dispose();
    }

    AppController& controller() { return *_controller; }
    ControllerTestAccess access() { return ControllerTestAccess(*_controller); }

    // Shows the window and makes it the active one, so focus and shortcuts work.
    void show() {
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        [[maybe_unused]] const bool exposed = QTest::qWaitForWindowExposed(window.get());
        [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(window.get());
    }

    QTemporaryDir dir;
    ManualClock clock{1700000000000};
    ScriptedPrompts prompts;
    std::unique_ptr<QWidget> window;
    ui::ScreenStack* stack = nullptr;
    ui::Notices* notices = nullptr;
    std::unique_ptr<ui::AppScope> scope;

private:
    std::unique_ptr<AppController> _controller;
};

// A window over an open vault holding `hosts`: a fixed vault key and no sync server
// (the sync timers are pushed out of the test's way), so hosts and identities can be
// saved and read back without signing in.
struct UnlockedVault {
    explicit UnlockedVault(QList<Host> hosts = {}) {
        const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
        h.access()
            .session(std::make_unique<Session>(QStringLiteral("https://sync.example"), QStringLiteral("a@example.com"),
                                               device, QStringLiteral("PC"), QByteArray(32, '\x01'), nullptr,
                                               std::make_shared<HlcClock>(device, std::nullopt, clock)))
            .hosts(std::move(hosts));
    }

    static std::unique_ptr<AppController> controllerIn(const QString& folder, Clock* clock) {
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(folder);
        options.store->open();
        options.clock = clock;
        options.syncDebounceMs = 3600 * 1000;
        options.autoSyncIntervalMs = 3600 * 1000;
        return std::make_unique<AppController>(std::move(options));
    }

    QTemporaryDir dir;
    ManualClock clock{1700000000000};
    ScreenHarness h{controllerIn(dir.path(), &clock)};
};

} // namespace velmor::test
