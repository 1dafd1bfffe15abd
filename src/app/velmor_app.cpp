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
#include "ui/screens/file_browser_screen.h"
#include "ui/screens/terminal_screen.h"
#include "ui/screens/vault_screen.h"

#include <QIcon>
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
    layout->addWidget(_stack);
    _notices = new ui::Notices(this);
    _scope = std::make_unique<ui::AppScope>(ui::AppScope{*_controller, *_stack, *_notices, *_prompts, {}});
    // Not awaited: the dialog runs on its own and reports inside itself.
    _scope->hooks.installUpdate = [](QWidget* parent, const UpdateInfo& release) {
        ui::showInstallUpdateDialog(parent, release);
    };
    _scope->hooks.openTerminal = [](ui::AppScope& scope, const Host& host) {
        scope.stack.push(new ui::TerminalScreen(scope, host));
    };
    _scope->hooks.openFiles = [](ui::AppScope& scope, const Host& host) {
        ui::openFileBrowser(scope, host);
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
    // Screens refer to the controller: they go first.
    delete _stack;
    _stack = nullptr;
    _controller->dispose();
}

void VelmorApp::_handleStateChange() {
    const bool unlocked = _controller->isUnlocked();
    if (_wasUnlocked && !unlocked && _stack)
        _stack->closeAllAboveFirst();
    _wasUnlocked = unlocked;
    showFirstScreen();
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
