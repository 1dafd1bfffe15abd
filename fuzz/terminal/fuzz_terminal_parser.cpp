// libFuzzer target for the terminal engine. The first three bytes choose the screen
// size and how the rest is cut into writes; the rest is host output. Afterwards every
// line is read back and the input encoders run under whatever modes the output set.
// Unless resizes were asked for, the result must equal that of one whole write.
#include "terminal/terminal_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace velmor::terminal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const int cols = 1 + data[0] % 120;
    const int rows = 1 + data[1] % 40;
    const uint8_t mode = data[2];
    data += 3;
    size -= 3;

    TerminalModel m(cols, rows, 300);
    size_t produced = 0;
    m.onOutput = [&](std::string s) {
        produced += s.size();
    };
    m.onTitleChanged = [&](const std::string& t) {
        produced += t.size();
    };
    m.onClipboardWrite = [&](const std::string& t, const std::string& p) {
        produced += t.size() + p.size();
    };

    size_t pos = 0;
    int k = 0;
    while (pos < size) {
        const size_t n = std::min(size - pos, size_t(1 + (mode * 7 + k * 13) % 97));
        if (k % 3 == 0)
            m.write(std::string_view(reinterpret_cast<const char*>(data) + pos, n));
        else
            pos += m.write(std::string_view(reinterpret_cast<const char*>(data) + pos, size - pos), n) - n;
        pos += n;
        ++k;
        if ((mode & 1) && k % 23 == 0)
            m.resize(1 + (cols + k * 7) % 90, 1 + (rows + k) % 30, 800, 600);
    }

    // Without resizes, cutting the input anywhere must not change the outcome.
    if (!(mode & 1)) {
        TerminalModel whole(cols, rows, 300);
        whole.write(std::string_view(reinterpret_cast<const char*>(data), size));
        if (whole.screenText() != m.screenText() || whole.cursorX() != m.cursorX() ||
            whole.cursorY() != m.cursorY() || whole.historySize() != m.historySize())
            __builtin_trap();
    }

    std::vector<uint8_t> damage;
    m.takeDamage(damage);
    Row row;
    for (int line = -m.historySize(); line < m.rows(); ++line) {
        m.lineAt(line, row);
        (void)m.lineText(line);
    }
    (void)m.screenText();
    const int64_t top = m.firstVisibleAbsolute();
    const TextPoint a{top - m.historySize(), 0}, b{top + m.rows() - 1, m.cols() - 1};
    (void)m.textBetween(a, b);
    (void)m.wordAt({top + (mode % m.rows()), mode % m.cols()});
    (void)m.lineAtPoint({top, 0});
    (void)m.find(mode & 2 ? "e" : "\xe4\xb8\xad", mode & 4);
    for (int key = 0; key <= int(Key::KpDivide); ++key)
        m.sendKey(Key(key), mode & 7);
    m.sendText("a", mode & 7);
    m.paste("line\n\x1b[201~more");
    m.sendMouse({MouseAction(mode % 3), MouseButton(mode % 8), mode % 300, mode % 200, mode & 7});
    m.sendFocus(mode & 8);
    return 0;
}
