#pragma once
// AppScope: what every screen reaches through — the controller, the window's screen
// stack, its notices, its prompts and the hooks to screens that live elsewhere. The
// root window owns all of them and outlives every screen; screens keep a reference
// to the scope they were built with.

#include "ui/elements/screen_hooks.h"

namespace velmor {
class AppController;
}

namespace velmor::ui {

class ScreenStack;
class Notices;
class Prompts;

struct AppScope {
    AppController& controller;
    ScreenStack& stack;
    Notices& notices;
    Prompts& prompts;
    ScreenHooks hooks = {};
};

} // namespace velmor::ui
