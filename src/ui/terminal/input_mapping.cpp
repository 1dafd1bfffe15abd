#include "ui/terminal/input_mapping.h"

namespace velmor::ui {

using namespace velmor::terminal;

int qtModifiers(Qt::KeyboardModifiers m) {
    int r = 0;
    if (m & Qt::ShiftModifier)
        r |= mod::Shift;
    if (m & Qt::AltModifier)
        r |= mod::Alt;
    if (m & Qt::ControlModifier)
        r |= mod::Ctrl;
    return r;
}

bool mapKey(int qtKey, bool keypad, Key& key) {
    if (keypad) {
        switch (qtKey) {
        case Qt::Key_0:
            key = Key::Kp0;
            return true;
        case Qt::Key_1:
            key = Key::Kp1;
            return true;
        case Qt::Key_2:
            key = Key::Kp2;
            return true;
        case Qt::Key_3:
            key = Key::Kp3;
            return true;
        case Qt::Key_4:
            key = Key::Kp4;
            return true;
        case Qt::Key_5:
            key = Key::Kp5;
            return true;
        case Qt::Key_6:
            key = Key::Kp6;
            return true;
        case Qt::Key_7:
            key = Key::Kp7;
            return true;
        case Qt::Key_8:
            key = Key::Kp8;
            return true;
        case Qt::Key_9:
            key = Key::Kp9;
            return true;
        case Qt::Key_Period:
        case Qt::Key_Comma:
            key = Key::KpDecimal;
            return true;
        case Qt::Key_Enter:
            key = Key::KpEnter;
            return true;
        case Qt::Key_Plus:
            key = Key::KpPlus;
            return true;
        case Qt::Key_Minus:
            key = Key::KpMinus;
            return true;
        case Qt::Key_Asterisk:
            key = Key::KpMultiply;
            return true;
        case Qt::Key_Slash:
            key = Key::KpDivide;
            return true;
        default:
            break;
        }
    }
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = Key::Enter;
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        key = Key::Tab;
        return true;
    case Qt::Key_Backspace:
        key = Key::Backspace;
        return true;
    case Qt::Key_Escape:
        key = Key::Escape;
        return true;
    case Qt::Key_Up:
        key = Key::Up;
        return true;
    case Qt::Key_Down:
        key = Key::Down;
        return true;
    case Qt::Key_Left:
        key = Key::Left;
        return true;
    case Qt::Key_Right:
        key = Key::Right;
        return true;
    case Qt::Key_Home:
        key = Key::Home;
        return true;
    case Qt::Key_End:
        key = Key::End;
        return true;
    case Qt::Key_PageUp:
        key = Key::PageUp;
        return true;
    case Qt::Key_PageDown:
        key = Key::PageDown;
        return true;
    case Qt::Key_Insert:
        key = Key::Insert;
        return true;
    case Qt::Key_Delete:
        key = Key::Delete;
        return true;
    default:
        break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) {
        key = Key(int(Key::F1) + (qtKey - Qt::Key_F1));
        return true;
    }
    return false;
}

char ctrlChar(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return char('a' + (qtKey - Qt::Key_A));
    switch (qtKey) {
    case Qt::Key_Space:
        return ' ';
    case Qt::Key_At:
        return '@';
    case Qt::Key_BracketLeft:
        return '[';
    case Qt::Key_Backslash:
        return '\\';
    case Qt::Key_BracketRight:
        return ']';
    case Qt::Key_AsciiCircum:
        return '^';
    case Qt::Key_Underscore:
        return '_';
    case Qt::Key_Question:
        return '?';
    case Qt::Key_Slash:
        return '/';
    default:
        break;
    }
    if (qtKey >= Qt::Key_2 && qtKey <= Qt::Key_8)
        return char('0' + (qtKey - Qt::Key_0));
    return 0;
}

MouseButton reportedButton(MouseAction action, Qt::MouseButton changed, Qt::MouseButtons held) {
    const Qt::MouseButton b = action == MouseAction::Move ? (held & Qt::LeftButton     ? Qt::LeftButton
                                                             : held & Qt::MiddleButton ? Qt::MiddleButton
                                                             : held & Qt::RightButton  ? Qt::RightButton
                                                                                       : Qt::NoButton)
                                                          : changed;
    switch (b) {
    case Qt::LeftButton:
        return MouseButton::Left;
    case Qt::MiddleButton:
        return MouseButton::Middle;
    case Qt::RightButton:
        return MouseButton::Right;
    default:
        return MouseButton::None;
    }
}

} // namespace velmor::ui
