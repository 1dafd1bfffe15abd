#include "terminal/input.h"

namespace velmor::terminal {

namespace {

int modifierParam(int modifiers) {
    return 1 + ((modifiers & mod::Shift) ? 1 : 0) + ((modifiers & mod::Alt) ? 2 : 0) +
           ((modifiers & mod::Ctrl) ? 4 : 0);
}

// CSI/SS3 final-letter keys: arrows, Home/End, F1-F4.
std::string letterKey(char final, int modifiers, bool application) {
    if (modifiers == 0)
        return std::string(application ? "\x1bO" : "\x1b[") + final;
    return "\x1b[1;" + std::to_string(modifierParam(modifiers)) + final;
}

std::string tildeKey(int number, int modifiers) {
    std::string s = "\x1b[" + std::to_string(number);
    if (modifiers)
        s += ';' + std::to_string(modifierParam(modifiers));
    return s + '~';
}

std::string withAlt(std::string s, int modifiers) {
    return (modifiers & mod::Alt) ? "\x1b" + s : s;
}

} // namespace

std::string encodeKey(Key key, int modifiers, const InputModes& modes) {
    const bool appCursor = modes.applicationCursor;
    switch (key) {
    case Key::Enter:
        return withAlt(modes.newLine ? "\r\n" : "\r", modifiers);
    case Key::Tab:
        if (modifiers & mod::Shift)
            return "\x1b[Z";
        return withAlt("\t", modifiers);
    case Key::Backspace:
        return withAlt((modifiers & mod::Ctrl) ? "\x08" : "\x7f", modifiers);
    case Key::Escape:
        return withAlt("\x1b", modifiers);
    case Key::Up:
        return letterKey('A', modifiers, appCursor);
    case Key::Down:
        return letterKey('B', modifiers, appCursor);
    case Key::Right:
        return letterKey('C', modifiers, appCursor);
    case Key::Left:
        return letterKey('D', modifiers, appCursor);
    case Key::Home:
        return letterKey('H', modifiers, appCursor);
    case Key::End:
        return letterKey('F', modifiers, appCursor);
    case Key::Insert:
        return tildeKey(2, modifiers);
    case Key::Delete:
        return tildeKey(3, modifiers);
    case Key::PageUp:
        return tildeKey(5, modifiers);
    case Key::PageDown:
        return tildeKey(6, modifiers);
    case Key::F1:
        return letterKey('P', modifiers, true);
    case Key::F2:
        return letterKey('Q', modifiers, true);
    case Key::F3:
        return letterKey('R', modifiers, true);
    case Key::F4:
        return letterKey('S', modifiers, true);
    case Key::F5:
        return tildeKey(15, modifiers);
    case Key::F6:
        return tildeKey(17, modifiers);
    case Key::F7:
        return tildeKey(18, modifiers);
    case Key::F8:
        return tildeKey(19, modifiers);
    case Key::F9:
        return tildeKey(20, modifiers);
    case Key::F10:
        return tildeKey(21, modifiers);
    case Key::F11:
        return tildeKey(23, modifiers);
    case Key::F12:
        return tildeKey(24, modifiers);
    default:
        break;
    }
    // Keypad.
    static constexpr char numeric[] = "0123456789.\r+-*/";
    static constexpr char application[] = "pqrstuvwxynMkmjo";
    const int k = int(key) - int(Key::Kp0);
    if (k < 0 || k >= 16)
        return {};
    if (modes.applicationKeypad)
        return std::string("\x1bO") + application[k];
    if (key == Key::KpEnter)
        return encodeKey(Key::Enter, modifiers, modes);
    return encodeText(std::string(1, numeric[k]), modifiers);
}

std::string encodeText(std::string_view text, int modifiers) {
    std::string s(text);
    if ((modifiers & mod::Ctrl) && s.size() == 1) {
        const char c = s[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            s[0] = char(c & 0x1F);
        else if (c == '@' || c == ' ' || c == '2')
            s[0] = 0;
        else if (c == '[' || c == '3')
            s[0] = 0x1B;
        else if (c == '\\' || c == '4')
            s[0] = 0x1C;
        else if (c == ']' || c == '5')
            s[0] = 0x1D;
        else if (c == '^' || c == '6' || c == '~')
            s[0] = 0x1E;
        else if (c == '_' || c == '7' || c == '/')
            s[0] = 0x1F;
        else if (c == '?' || c == '8')
            s[0] = 0x7F;
    }
    return withAlt(std::move(s), modifiers);
}

std::string encodeMouse(const MouseEvent& e, const InputModes& modes) {
    const MouseTracking t = modes.mouse;
    if (t == MouseTracking::Off)
        return {};
    const bool wheel = e.button >= MouseButton::WheelUp;
    if (e.action == MouseAction::Move) {
        if (t == MouseTracking::X10 || t == MouseTracking::Normal)
            return {};
        if (t == MouseTracking::ButtonEvent && e.button == MouseButton::None)
            return {};
    }
    if (e.action == MouseAction::Release && (t == MouseTracking::X10 || wheel))
        return {};
    if (e.action != MouseAction::Move && e.button == MouseButton::None)
        return {};

    int code;
    switch (e.button) {
    case MouseButton::Left:
        code = 0;
        break;
    case MouseButton::Middle:
        code = 1;
        break;
    case MouseButton::Right:
        code = 2;
        break;
    case MouseButton::None:
        code = 3;
        break;
    case MouseButton::WheelUp:
        code = 64;
        break;
    case MouseButton::WheelDown:
        code = 65;
        break;
    case MouseButton::WheelLeft:
        code = 66;
        break;
    default:
        code = 67;
        break;
    }
    if (e.action == MouseAction::Move)
        code += 32;
    if (t != MouseTracking::X10) {
        if (e.modifiers & mod::Shift)
            code += 4;
        if (e.modifiers & mod::Alt)
            code += 8;
        if (e.modifiers & mod::Ctrl)
            code += 16;
    }
    const int x = e.col + 1, y = e.row + 1;
    if (modes.mouseEncoding == MouseEncoding::Sgr) {
        return "\x1b[<" + std::to_string(code) + ';' + std::to_string(x) + ';' + std::to_string(y) +
               (e.action == MouseAction::Release ? 'm' : 'M');
    }
    if (e.action == MouseAction::Release)
        code = (code & ~3) | 3; // the default encoding does not say which button was released
    if (x + 32 > 255 || y + 32 > 255)
        return {}; // beyond what one byte can say
    std::string s = "\x1b[M";
    s += char(32 + code);
    s += char(32 + x);
    s += char(32 + y);
    return s;
}

std::string encodeFocus(bool focused, const InputModes& modes) {
    if (!modes.focusEvents)
        return {};
    return focused ? "\x1b[I" : "\x1b[O";
}

std::string encodePaste(std::string_view text, const InputModes& modes) {
    static constexpr std::string_view endMarker = "\x1b[201~";
    std::string body;
    body.reserve(text.size() + 12);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // CR LF -> CR
        body += text[i] == '\n' ? '\r' : text[i];
        // Removing a marker can join its neighbours into a new one; checking the end
        // after every character removes those too, in one pass.
        if (modes.bracketedPaste && body.ends_with(endMarker))
            body.resize(body.size() - endMarker.size());
    }
    if (!modes.bracketedPaste)
        return body;
    return "\x1b[200~" + body + "\x1b[201~";
}

} // namespace velmor::terminal
