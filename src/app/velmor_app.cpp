#include "app/velmor_app.h"

#include "controller/app_controller.h"
#include "ui/elements/install_update_dialog.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/velmor_logo.h"
#include "ui/screens/identities_screen.h"
#include "ui/screens/key_dialogs.h"
#include "ui/screens/lock_screen.h"
#include "ui/screens/splash_screen.h"
#include "ui/screens/terminal_screen.h"
#include "ui/screens/vault_screen.h"
#include "ui/workspace/workspace.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

VelmorApp::VelmorApp(std::unique_ptr<AppController> controller, std::unique_ptr<ui::Prompts> prompts,
                     QWidget* parent)
    : QWidget(parent), _controller(controller ? std::move(controller) : std::make_unique<AppController>()),
      _prompts(prompts ? std::move(prompts) : std::make_unique<ui::DialogPrompts>()) {
    setObjectName(QStringLiteral("velmorRoot"));
    setWindowTitle(QStringLiteral("Velmor"));
    setWindowIcon(QIcon(ui::VelmorLogo::render(128, 1.0)));
    setMinimumSize(480, 600);
    resize(1100, 760);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _stack = new ui::ScreenStack(this);
    _notices = new ui::Notices(this);
    _scope = std::make_unique<ui::AppScope>(ui::AppScope{*_controller, *_stack, *_notices, *_prompts, {}});
    _workspace = new ui::Workspace(*_scope, _stack, {}, this);
    _workspace->setTabsVisible(false);
    layout->addWidget(_workspace);
    // Not awaited: the dialog runs on its own and reports inside itself.
    _scope->hooks.installUpdate = [](QWidget* parent, const UpdateInfo& release) {
        ui::showInstallUpdateDialog(parent, release);
    };
    _scope->hooks.openTerminal = [workspace = _workspace](ui::AppScope&, const Host& host) {
        workspace->openSession(host);
    };
    _scope->hooks.openFiles = [workspace = _workspace](ui::AppScope&, const Host& host) {
        workspace->openFiles(host);
    };
    // One clipboard for the window: a private key copied anywhere is cleared again from
    // one place, and at the latest when the window closes.
    auto* clipboard = new ui::SecureClipboard(this);
    _scope->hooks.openIdentities = [clipboard](ui::AppScope& scope) {
        return ui::openIdentitiesScreen(scope, *clipboard);
    };
    _scope->hooks.generateKey = [clipboard](ui::AppScope& scope, QWidget* parent) {
        return ui::showGenerateKeyDialog(scope, *clipboard, parent);
    };

    showFirstScreen();
    connect(_controller.get(), &AppController::changed, this, &VelmorApp::_handleStateChange);
    // Started on the next turn of the event loop, so the splash screen is drawn first;
    // not awaited: the controller reports through changed().
    QTimer::singleShot(0, _controller.get(), [c = _controller.get()] { c->initialize(); });
}

VelmorApp::~VelmorApp() {
    disconnect(_controller.get(), &AppController::changed, this, &VelmorApp::_handleStateChange);
    // Screens refer to the controller: they go first (the stack is the workspace's).
    delete _workspace;
    _workspace = nullptr;
    _stack = nullptr;
    _controller->dispose();
}

void VelmorApp::_handleStateChange() {
    const bool unlocked = _controller->isUnlocked();
    if (_wasUnlocked && !unlocked) {
        _restorePending = false;
        if (_workspace)
            _workspace->closeAllSessions();
        if (_stack)
            _stack->closeAllAboveFirst();
    }
    if (!_wasUnlocked && unlocked)
        _restorePending = _controller->reopenTabs();
    _wasUnlocked = unlocked;
    showFirstScreen();
    if (!_workspace)
        return;
    _workspace->setTabsVisible(unlocked);
    // The remembered tabs name hosts: they reopen once the vault's hosts are loaded.
    if (unlocked && _restorePending && !_controller->hosts().isEmpty()) {
        _restorePending = false;
        _workspace->restore(_controller->savedWorkspace());
    }
    // Turned on while tabs are open: remember them from now on.
    if (unlocked && _controller->reopenTabs() && !_reopenTabs)
        _workspace->scheduleLayoutSave();
    _reopenTabs = _controller->reopenTabs();
}

void VelmorApp::closeEvent(QCloseEvent* event) {
    const int open = _workspace ? _workspace->sessionCount() + _workspace->transferTabs() : 0;
    if (open == 0 || _quitConfirmed) {
        if (_workspace) {
            _workspace->flushLayout();
            _workspace->closeAllSessions();
        }
        event->accept();
        return;
    }
    event->ignore();
    if (!_askingToQuit)
        _confirmQuit();
}

QCoro::Task<void> VelmorApp::_confirmQuit() {
    _askingToQuit = true;
    QPointer<VelmorApp> self(this);
    ui::ConfirmRequest request = ui::Workspace::quitRequest(_workspace->sessionCount(), _workspace->transferTabs());
    ui::Prompts& prompts = *_prompts;
    const bool yes = co_await prompts.confirm(this, std::move(request));
    if (!self)
        co_return;
    _askingToQuit = false;
    if (!yes)
        co_return;
    _quitConfirmed = true;
    // On the next turn: a close requested while a close event is being handled is
    // ignored by the toolkit.
    QTimer::singleShot(0, this, [this] { close(); });
}

void VelmorApp::showFirstScreen() {
    const FirstScreen kind = _controller->initializing() ? FirstScreen::Splash
                             : _controller->isUnlocked() ? FirstScreen::Vault
                                                         : FirstScreen::Lock;
    const LockValues lockValues{_controller->serverUrl(), _controller->email(), _controller->hasAccount()};
    // A first screen that stays the same keeps its own state (what the user typed);
    // it redraws itself from the controller's notifications. One exception, as a
    // frame-based toolkit would show it: a lock screen built earlier in this same
    // turn of the event loop, which nobody has seen yet, is built again when the
    // values it starts from changed meanwhile (sign-out-and-wipe locks first, then
    // forgets the account).
    if (_hasFirst && kind == _firstKind &&
        !(kind == FirstScreen::Lock && _firstIsFresh && !(lockValues == _lockValues)))
        return;
    _hasFirst = true;
    _firstKind = kind;
    _firstIsFresh = true;
    QTimer::singleShot(0, this, [this] { _firstIsFresh = false; });
    switch (kind) {
    case FirstScreen::Splash:
        _stack->setFirstScreen(new ui::SplashScreen);
        break;
    case FirstScreen::Lock:
        _lockValues = lockValues;
        _stack->setFirstScreen(
            new ui::LockScreen(*_scope, lockValues.serverUrl, lockValues.email, lockValues.hasAccount));
        break;
    case FirstScreen::Vault:
        _stack->setFirstScreen(new ui::VaultScreen(*_scope));
        break;
    }
}

} // namespace velmor
