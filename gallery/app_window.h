#pragma once
// A window like the program's: a screen stack with notices, over a controller that
// lives as long as the window. Pages set the controller's state directly through
// access() and push the screens they picture.

#include "../tests/support/controller_access.h"
#include "common/clock.h"
#include "controller/app_controller.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"

#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

namespace velmor::gallery {

class AppWindow : public QWidget {
public:
    // `tune` adjusts the controller's options before it is made.
    explicit AppWindow(const std::function<void(AppController::Options&)>& tune = {}) {
        setObjectName(QStringLiteral("velmorRoot"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new ui::ScreenStack(this);
        layout->addWidget(stack);
        notices = new ui::Notices(this);
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.clock = &clock;
        if (tune)
            tune(options);
        controller = std::make_unique<AppController>(std::move(options));
        scope = std::make_unique<ui::AppScope>(ui::AppScope{*controller, *stack, *notices, prompts, {}});
        stack->setFirstScreen(new QWidget);
    }
    ~AppWindow() override {
        // Screens go before the controller they use.
        delete stack;
        controller->dispose();
    }
    ControllerTestAccess access() { return ControllerTestAccess(*controller); }

    QTemporaryDir dir;
    ManualClock clock{1750000000000};
    ui::DialogPrompts prompts;
    std::unique_ptr<AppController> controller;
    ui::ScreenStack* stack = nullptr;
    ui::Notices* notices = nullptr;
    std::unique_ptr<ui::AppScope> scope;
};

} // namespace velmor::gallery
