#pragma once
// VelmorApp: the root of the one window. Creates the single AppController, starts its
// initialization without waiting, and keeps the window's first screen in step with
// the controller: the splash screen while it initializes, the lock screen while no
// session is unlocked, the vault screen while one is. When an unlocked session ends,
// every screen opened above the first one is closed and every session tab of the
// workspace is closed (each tearing its SSH session down), so the user lands on the
// lock screen whatever was open.
//
// The window's content is the Workspace: the screen stack is its first tab (the
// vault), and connecting a host opens a session tab. The tab bar shows only while
// unlocked. After an unlock, the remembered tabs are reopened when the user has
// turned that on. Closing the window with sessions open asks once ("Close N
// sessions?") before it closes them.

#include "controller/app_controller.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/prompts.h"

#include <QCoroTask>
#include <QWidget>
#include <memory>

namespace velmor {

namespace ui {
class Notices;
class ScreenStack;
class Workspace;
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
    ui::Workspace& workspace() { return *_workspace; }
    ui::AppScope& scope() { return *_scope; }

    enum class FirstScreen { Splash, Lock, Vault };
    FirstScreen firstScreenKind() const { return _firstKind; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _handleStateChange();
    QCoro::Task<void> _confirmQuit();
    void showFirstScreen();

    std::unique_ptr<AppController> _controller;
    std::unique_ptr<ui::Prompts> _prompts;
    ui::ScreenStack* _stack;
    ui::Workspace* _workspace;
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
    // Remembered tabs wait for the unlocked vault's hosts before they reopen.
    bool _restorePending = false;
    bool _reopenTabs = false;
    // The user agreed to close the open sessions; the next close goes through.
    bool _quitConfirmed = false;
    bool _askingToQuit = false;
};

} // namespace velmor
