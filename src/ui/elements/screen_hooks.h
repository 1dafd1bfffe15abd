#pragma once
// ScreenHooks: the screens and dialogs that a screen opens but that live outside
// it (the terminal screen, the file browser, the identities screen, key generation, the update
// installer). The root window fills them in once, before the first screen is built;
// a screen copies nothing, it calls through AppScope::hooks each time.
//
// A hook that is empty means the program has no such screen: the controls that
// would call it are shown disabled (or do nothing, for a whole card).

#include "models/host.h"
#include "ui/elements/update_hooks.h"

#include <QCoroTask>
#include <functional>

class QWidget;

namespace velmor::ui {

struct AppScope;

struct ScreenHooks {
    // Opens the terminal screen for a host on top of the current screen.
    std::function<void(AppScope& scope, const Host& host)> openTerminal;
    // Opens the file browser of a host (its files over SFTP) in a tab of its own.
    std::function<void(AppScope& scope, const Host& host)> openFiles;
    // Opens the identities screen on top and resumes when it has closed.
    std::function<QCoro::Task<void>(AppScope& scope)> openIdentities;
    // Runs key generation over `parent` (the key dialog, then the public key dialog
    // when a key was made) and resumes when it has finished.
    std::function<QCoro::Task<void>(AppScope& scope, QWidget* parent)> generateKey;
    // Opens the install dialog for a release.
    InstallUpdateHook installUpdate;
};

} // namespace velmor::ui
