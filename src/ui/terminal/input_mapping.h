#pragma once
// How Qt's keys, modifiers and mouse buttons map to the terminal engine's input: which
// keys are terminal keys (arrows, function keys, the keypad...), which character a Ctrl
// combination stands for, and which button a mouse report names. The view decides
// what to send; these only translate.

#include "terminal/input.h"

#include <Qt>

namespace velmor::ui {

// Shift, Alt and Ctrl as the engine's mod:: bits.
int qtModifiers(Qt::KeyboardModifiers m);

// The terminal key for a Qt key (the keypad's own keys when `keypad`), or false when it
// is not one (its text is sent instead).
bool mapKey(int qtKey, bool keypad, terminal::Key& key);

// The character a Ctrl combination stands for, for keys whose text the platform may
// already have turned into a control character or left empty; 0 for none.
char ctrlChar(int qtKey);

// The button a mouse report names: for a move, the first held of left, middle, right
// (None when none is held); otherwise the button that changed.
terminal::MouseButton reportedButton(terminal::MouseAction action, Qt::MouseButton changed,
                                     Qt::MouseButtons held);

} // namespace velmor::ui
