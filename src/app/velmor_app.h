#pragma once
// VelmorApp: the root of the one window. Creates the single AppController, starts its
// initialization without waiting, and keeps the window's first screen in step with
// the controller: the splash screen while it initializes, the lock screen while no
// session is unlocked, the vault screen while one is. When an unlocked session ends,
// every screen opened above the first one is closed, so the user lands on the lock
// screen whatever was open.

#include "controller/app_controller.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/prompts.h"

#include <QWidget>
#include <memory>

namespace velmor {

namespace ui {
class Notices;
class ScreenStack;
} // namespace ui

class VelmorApp : public QWidget {
public:
    // Takes a controller and prompts (tests pass their own); defaults are the real ones.
    explicit VelmorApp(std::unique_ptr<AppController> controller = nullptr,
                       std::unique_ptr<ui::Prompts> prompts = nullptr, QWidget* parent = nullptr);
    // Closes every screen, then disposes of the controller.
    ~VelmorApp() override;

    AppController& controller() { return *_controller; }
    ui::ScreenStack& stack() { return *_stack; }
    ui::AppScope& scope() { return *_scope; }

    enum class FirstScreen { Splash, Lock, Vault };
    FirstScreen firstScreenKind() const { return _firstKind; }

private:
    void _handleStateChange();
    void showFirstScreen();

    std::unique_ptr<AppController> _controller;
    std::unique_ptr<ui::Prompts> _prompts;
    ui::ScreenStack* _stack;
    ui::Notices* _notices;
    std::unique_ptr<ui::AppScope> _scope;
    FirstScreen _firstKind = FirstScreen::Splash;
    bool _hasFirst = false;
    // The values the lock screen was built from, and whether it was built in the
    // current turn of the event loop (so nobody has seen or touched it yet).
    struct LockValues {
        QString serverUrl;
        QString email;
        bool hasAccount = false;
        bool operator==(const LockValues&) const = default;
    };
    LockValues _lockValues;
    bool _firstIsFresh = false;
    bool _wasUnlocked = false;
};

} // namespace velmor
