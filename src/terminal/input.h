#pragma once
// Encoding of user input into the bytes an xterm-compatible host expects: keys with
// modifiers, typed text, mouse reports, focus changes and pastes. Pure functions over
// the input modes the host has set, so each rule is testable alone; TerminalModel
// calls them with its current modes and hands the bytes to its output callback.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::terminal {

enum class Key : uint8_t {
    Enter,
    Tab,
    Backspace,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    // Keypad keys, which differ from the main keys in application keypad mode.
    Kp0,
    Kp1,
    Kp2,
    Kp3,
    Kp4,
    Kp5,
    Kp6,
    Kp7,
    Kp8,
    Kp9,
    KpDecimal,
    KpEnter,
    KpPlus,
    KpMinus,
    KpMultiply,
    KpDivide,
};

namespace mod {
constexpr int Shift = 1;
constexpr int Alt = 2;
constexpr int Ctrl = 4;
} // namespace mod

enum class MouseTracking : uint8_t { Off, X10, Normal, ButtonEvent, AnyEvent }; // 9, 1000, 1002, 1003
enum class MouseEncoding : uint8_t { Default, Sgr };                            // -, 1006

struct InputModes {
    bool applicationCursor = false; // DECCKM
    bool applicationKeypad = false; // DECKPAM
    bool newLine = false;           // LNM: Enter sends CR LF
    bool bracketedPaste = false;    // 2004
    bool focusEvents = false;       // 1004
    MouseTracking mouse = MouseTracking::Off;
    MouseEncoding mouseEncoding = MouseEncoding::Default;
};

// A key that is not plain text. Returns "" for keys that send nothing.
std::string encodeKey(Key key, int modifiers, const InputModes& modes);

// Typed text (UTF-8) with the modifiers held: Ctrl turns letters and a few symbols into
// C0 controls, Alt prefixes ESC. Shift is already part of the text.
std::string encodeText(std::string_view text, int modifiers);

enum class MouseButton : uint8_t { None, Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseAction : uint8_t { Press, Release, Move };

struct MouseEvent {
    MouseAction action = MouseAction::Press;
    MouseButton button = MouseButton::Left; // for Move: the button held, or None
    int col = 0, row = 0;                   // 0-based cell
    int modifiers = 0;
};

// The report for `event` under the current tracking mode, or "" when the mode does
// not report it (the view then handles the mouse itself: selection, scroll-back).
std::string encodeMouse(const MouseEvent& event, const InputModes& modes);

std::string encodeFocus(bool focused, const InputModes& modes);

// A paste: line breaks become CR, as typed Enter would; with bracketed paste the text
// is wrapped in ESC[200~ ... ESC[201~ and every end marker inside the text is removed,
// so pasted text can never end the bracket early and run as typed commands.
std::string encodePaste(std::string_view text, const InputModes& modes);

} // namespace velmor::terminal
