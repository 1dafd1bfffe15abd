#pragma once
// AppScope: what every screen reaches through — the controller, the window's screen
// stack, its notices and its prompts. The root window owns all of them and outlives
// every screen; screens keep a reference to the scope they were built with.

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
};

} // namespace velmor::ui
