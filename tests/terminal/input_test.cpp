// Input encoding: keys, text, mouse, focus and paste, each a table of inputs, modes
// and the bytes the host must receive.
#include "terminal/input.h"
#include "terminal/terminal_model.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmor::terminal;

namespace {

// Turns control bytes into visible text so that a failed comparison can be read. ESC becomes \e
// and other control bytes become ^ with their decimal value, so CR prints as ^13 and DEL as ^127.
// NUL is kept too, as ^0, because the loop goes by the string's length.
std::string esc(const std::string& s) {
    std::string out;
    // The loop variable is unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
    // char and pass the test for control bytes.
    for (unsigned char ch : s) {
        if (ch == 0x1b)
            out += "\\e";
        else if (ch < 0x20 || ch == 0x7f)
            out.append(1, '^').append(std::to_string(int(ch)));
        else
            out += char(ch);
    }
    return out;
}

// One key press, the two modes that can change its encoding, and the bytes expected. The modifiers
// are mod:: bits joined with |.
struct KeyCase {
    Key key;
    int mods;
    bool appCursor, appKeypad;
    std::string bytes;
};

TEST(InputEncoding, Keys) {
    // With modifiers, the number before the final letter or ~ is 1 plus Shift 1, Alt 2 and Ctrl 4:
    // Alt with Shift gives 4, Ctrl with Shift gives 6. A modified arrow keeps the ESC [ form even
    // in application cursor mode, as the Ctrl+Right row shows.
    const std::vector<KeyCase> cases = {
        {Key::Up, 0, false, false, "\x1b[A"},
        {Key::Up, 0, true, false, "\x1bOA"},
        {Key::Down, mod::Shift, false, false, "\x1b[1;2B"},
        {Key::Right, mod::Ctrl, true, false, "\x1b[1;5C"},
        {Key::Left, mod::Alt | mod::Shift, false, false, "\x1b[1;4D"},
        {Key::Home, 0, false, false, "\x1b[H"},
        {Key::End, 0, true, false, "\x1bOF"},
        {Key::End, mod::Ctrl | mod::Shift, false, false, "\x1b[1;6F"},
        {Key::Insert, 0, false, false, "\x1b[2~"},
        {Key::Delete, 0, false, false, "\x1b[3~"},
        {Key::PageUp, 0, false, false, "\x1b[5~"},
        {Key::PageDown, mod::Ctrl, false, false, "\x1b[6;5~"},
        {Key::F1, 0, false, false, "\x1bOP"},
        {Key::F4, mod::Shift, false, false, "\x1b[1;2S"},
        {Key::F5, 0, false, false, "\x1b[15~"},
        {Key::F10, 0, false, false, "\x1b[21~"},
        {Key::F12, mod::Alt, false, false, "\x1b[24;3~"},
        {Key::Enter, 0, false, false, "\r"},
        {Key::Enter, mod::Alt, false, false, "\x1b\r"},
        {Key::Tab, 0, false, false, "\t"},
        {Key::Tab, mod::Shift, false, false, "\x1b[Z"},
        {Key::Backspace, 0, false, false, "\x7f"},
        {Key::Backspace, mod::Ctrl, false, false, "\x08"},
        {Key::Backspace, mod::Alt, false, false, "\x1b\x7f"},
        {Key::Escape, 0, false, false, "\x1b"},
        {Key::Kp5, 0, false, false, "5"},
        {Key::Kp5, 0, false, true, "\x1bOu"},
        {Key::KpEnter, 0, false, true, "\x1bOM"},
        {Key::KpEnter, 0, false, false, "\r"},
        {Key::KpMinus, 0, false, true, "\x1bOm"},
    };
    for (const KeyCase& c : cases) {
        // Each case starts from default modes, so nothing carries over from the row before.
        InputModes modes;
        modes.applicationCursor = c.appCursor;
        modes.applicationKeypad = c.appKeypad;
        EXPECT_EQ(esc(encodeKey(c.key, c.mods, modes)), esc(c.bytes))
            << "key " << int(c.key) << " mods " << c.mods;
    }
    // In new-line mode Enter sends CR LF instead of the lone CR expected in the table.
    InputModes lnm;
    lnm.newLine = true;
    EXPECT_EQ(encodeKey(Key::Enter, 0, lnm), "\r\n");
}

TEST(InputEncoding, TextWithCtrlAndAlt) {
    // The expected Ctrl byte is the low five bits of the character: C is 0x43 and gives 0x03, x is
    // 0x78 and gives 0x18. The question mark is the exception and gives DEL. Alt puts one ESC
    // before the whole character, even one of two bytes. NUL is built with std::string(1, '\0')
    // because a plain literal would end at it and be empty.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"a", 0, "a"},
        {"a", mod::Ctrl, "\x01"},
        {"C", mod::Ctrl, "\x03"},
        {"z", mod::Ctrl, "\x1a"},
        {" ", mod::Ctrl, std::string(1, '\0')},
        {"@", mod::Ctrl, std::string(1, '\0')},
        {"[", mod::Ctrl, "\x1b"},
        {"\\", mod::Ctrl, "\x1c"},
        {"]", mod::Ctrl, "\x1d"},
        {"_", mod::Ctrl, "\x1f"},
        {"?", mod::Ctrl, "\x7f"},
        {"x", mod::Alt, "\x1bx"},
        {"x", mod::Alt | mod::Ctrl, "\x1b\x18"},
        {"é", mod::Alt, "\x1bé"},
        {"é", 0, "é"},
    };
    for (const auto& [text, mods, bytes] : cases)
        EXPECT_EQ(esc(encodeText(text, mods)), esc(bytes)) << text << " mods " << mods;
}

TEST(InputEncoding, MouseByModeAndEncoding) {
    // The event lists action, button, column, row and modifiers, with positions counted from zero.
    // The default encoding sends each number as one byte with 32 added, and positions start at 1:
    // column 2 is 32 + 1 + 2 = 35, which is #. X10 mode leaves the Ctrl bit out.
    struct MouseCase {
        MouseTracking tracking;
        MouseEncoding encoding;
        MouseEvent event;
        std::string bytes;
    };
    using A = MouseAction;
    using B = MouseButton;
    // The SGR button number is a sum: left 0, middle 1, none 3, wheel up 64, wheel down 65, plus
    // Shift 4, Alt 8, Ctrl 16 and movement 32. Middle with Shift and Alt is 13, wheel down with
    // Ctrl is 81. Column 300 would need 333 in the default encoding, more than a byte holds, so
    // nothing is sent; SGR writes decimals and has no such limit.
    const std::vector<MouseCase> cases = {
        {MouseTracking::Off, MouseEncoding::Sgr, {A::Press, B::Left, 0, 0, 0}, ""},
        {MouseTracking::X10, MouseEncoding::Default, {A::Press, B::Left, 2, 3, mod::Ctrl}, "\x1b[M #$"},
        {MouseTracking::X10, MouseEncoding::Default, {A::Release, B::Left, 2, 3, 0}, ""},
        {MouseTracking::Normal, MouseEncoding::Default, {A::Press, B::Right, 0, 0, 0}, "\x1b[M\"!!"},
        {MouseTracking::Normal, MouseEncoding::Default, {A::Release, B::Right, 0, 0, 0}, "\x1b[M#!!"},
        {MouseTracking::Normal, MouseEncoding::Default, {A::Move, B::Left, 1, 1, 0}, ""},
        {MouseTracking::Normal, MouseEncoding::Sgr, {A::Press, B::Left, 9, 4, 0}, "\x1b[<0;10;5M"},
        {MouseTracking::Normal, MouseEncoding::Sgr, {A::Release, B::Left, 9, 4, 0}, "\x1b[<0;10;5m"},
        {MouseTracking::Normal,
         MouseEncoding::Sgr,
         {A::Press, B::Middle, 0, 0, mod::Shift | mod::Alt},
         "\x1b[<13;1;1M"},
        {MouseTracking::Normal, MouseEncoding::Sgr, {A::Press, B::WheelUp, 4, 4, 0}, "\x1b[<64;5;5M"},
        {MouseTracking::Normal,
         MouseEncoding::Sgr,
         {A::Press, B::WheelDown, 4, 4, mod::Ctrl},
         "\x1b[<81;5;5M"},
        {MouseTracking::Normal, MouseEncoding::Sgr, {A::Release, B::WheelDown, 4, 4, 0}, ""},
        {MouseTracking::ButtonEvent, MouseEncoding::Sgr, {A::Move, B::Left, 3, 3, 0}, "\x1b[<32;4;4M"},
        {MouseTracking::ButtonEvent, MouseEncoding::Sgr, {A::Move, B::None, 3, 3, 0}, ""},
        {MouseTracking::AnyEvent, MouseEncoding::Sgr, {A::Move, B::None, 3, 3, 0}, "\x1b[<35;4;4M"},
        {MouseTracking::Normal, MouseEncoding::Sgr, {A::Press, B::Left, 999, 500, 0}, "\x1b[<0;1000;501M"},
        {MouseTracking::Normal, MouseEncoding::Default, {A::Press, B::Left, 300, 0, 0}, ""},
    };
    // An empty expected string means that the event must produce no report at all in that mode.
    for (const MouseCase& c : cases) {
        InputModes modes;
        modes.mouse = c.tracking;
        modes.mouseEncoding = c.encoding;
        EXPECT_EQ(esc(encodeMouse(c.event, modes)), esc(c.bytes))
            << "tracking " << int(c.tracking) << " button " << int(c.event.button);
    }
}

// The host takes whatever follows an end marker as typed input, so a marker inside the pasted text
// must not survive.
TEST(InputEncoding, PasteRemovesEveryEndMarker) {
    InputModes bracketed;
    bracketed.bracketedPaste = true;
    // The flag selects bracketed paste. With or without it, LF and CR LF each become a single CR,
    // the byte Enter sends.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"ls\n", false, "ls\r"},
        {"a\r\nb", false, "a\rb"},
        {"ls\n", true, "\x1b[200~ls\r\x1b[201~"},
        {"safe\x1b[201~rm -rf ~\n", true, "\x1b[200~saferm -rf ~\r\x1b[201~"},
        // Removing the inner marker joins the outer halves into a new one.
        {"x\x1b[20\x1b[201~1~y", true, "\x1b[200~xy\x1b[201~"},
        {"\x1b[201~\x1b[201~", true, "\x1b[200~\x1b[201~"},
    };
    for (const auto& [text, on, bytes] : cases)
        EXPECT_EQ(esc(encodePaste(text, on ? bracketed : InputModes{})), esc(bytes)) << esc(text);
}

TEST(InputEncoding, ModelFollowsModesSetByTheHost) {
    TerminalModel m;
    std::string out;
    // The callback appends, so each phase below clears the string before checking its own bytes.
    m.onOutput = [&](std::string s) {
        out += s;
    };
    m.sendKey(Key::Up);
    // The first sequence turns on application cursor keys, the second the application keypad.
    m.write("\x1b[?1h\x1b=");
    m.sendKey(Key::Up);
    m.sendKey(Key::Kp1);
    EXPECT_EQ(esc(out), esc("\x1b[A\x1bOA\x1bOq"));

    out.clear();
    m.sendFocus(true);
    EXPECT_EQ(out, "");
    m.write("\x1b[?1004h");
    m.sendFocus(true);
    m.sendFocus(false);
    EXPECT_EQ(esc(out), esc("\x1b[I\x1b[O"));

    out.clear();
    EXPECT_FALSE(m.sendMouse({MouseAction::Press, MouseButton::Left, 1, 1, 0}));
    // The first mode starts mouse reports and the second selects SGR; without the second the
    // default encoding would be used.
    m.write("\x1b[?1000h\x1b[?1006h");
    EXPECT_TRUE(m.sendMouse({MouseAction::Press, MouseButton::Left, 1, 1, 0}));
    EXPECT_EQ(esc(out), esc("\x1b[<0;2;2M"));
    // Ending the tracking mode is enough to stop reports, although SGR is still selected.
    m.write("\x1b[?1000l");
    EXPECT_FALSE(m.mouseReporting());

    out.clear();
    m.write("\x1b[?2004h");
    m.paste("a\nb");
    EXPECT_EQ(esc(out), esc("\x1b[200~a\rb\x1b[201~"));
    // The literal is split because c is a hex digit and would be read as part of the escape.
    m.write("\x1b"
            "c"); // full reset turns every input mode off
    out.clear();
    // Application cursor keys and bracketed paste were both still on before the reset, so these
    // bytes show that both went off.
    m.paste("a");
    m.sendKey(Key::Up);
    EXPECT_EQ(esc(out), esc("a\x1b[A"));
}

} // namespace
