// Gallery pages of the terminal view: colour charts, a full-screen program frame,
// CJK and emoji, a selection and a search hit.
#include "gallery.h"
#include "terminal/terminal_model.h"
#include "ui/terminal/terminal_view.h"

#include <QApplication>
#include <cmath>
#include <string>

using velmor::terminal::TerminalModel;
using velmor::ui::TerminalView;

namespace {

// A view over a model that lives as long as the view.
TerminalView* makeView(const std::string& content) {
    auto* model = new TerminalModel(100, 30);
    auto* view = new TerminalView(*model);
    QObject::connect(view, &QObject::destroyed, [model] { delete model; });
    // Laid out before the content arrives, as in the program: the model takes the
    // view's size first, so selections and hits below refer to the final lines.
    view->resize(960, 560);
    view->show();
    QApplication::processEvents();
    view->write(content);
    return view;
}

const char* kPrompt = "\x1b[1;32mdev@velmor-demo\x1b[0m:\x1b[1;34m~/project\x1b[0m$ ";

std::string colourChart() {
    std::string s = "\x1b[1mSystem colours\x1b[0m\r\n";
    for (int i = 0; i < 16; ++i) {
        s += "\x1b[48;5;" + std::to_string(i) + "m" + (i < 10 ? "  " : " ") + std::to_string(i) + "  \x1b[0m";
        if (i == 7)
            s += "\r\n";
    }
    s += "\r\n\r\n\x1b[1mColour cube 16-231\x1b[0m\r\n";
    for (int row = 0; row < 6; ++row) {
        for (int block = 0; block < 6; ++block) {
            for (int col = 0; col < 6; ++col) {
                const int c = 16 + block * 36 + row * 6 + col;
                s += "\x1b[48;5;" + std::to_string(c) + "m  ";
            }
            s += "\x1b[0m ";
        }
        s += "\r\n";
    }
    s += "\r\n\x1b[1mGrey ramp 232-255\x1b[0m\r\n";
    for (int c = 232; c < 256; ++c)
        s += "\x1b[48;5;" + std::to_string(c) + "m   ";
    s += "\x1b[0m\r\n\r\n";
    for (int i = 0; i < 8; ++i)
        s += "\x1b[3" + std::to_string(i) + "mnormal\x1b[0m \x1b[9" + std::to_string(i) + "mbright\x1b[0m  ";
    s += "\r\n\x1b[1mbold\x1b[0m \x1b[2mdim\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m "
         "\x1b[4:3mcurly\x1b[0m \x1b[21mdouble\x1b[0m \x1b[4:4mdotted\x1b[0m \x1b[9mstrike\x1b[0m "
         "\x1b[7minverse\x1b[0m \x1b[53moverline\x1b[0m\r\n";
    return s;
}

std::string gradient() {
    std::string s = "\x1b[1m24-bit colour\x1b[0m\r\n";
    const int width = 96;
    for (int row = 0; row < 12; ++row) {
        for (int x = 0; x < width; ++x) {
            const double t = double(x) / (width - 1);
            const double v = double(row) / 11;
            auto channel = [](double c) {
                return std::to_string(int(std::lround(std::clamp(c, 0.0, 1.0) * 255)));
            };
            const double r = 0.5 + 0.5 * std::sin(6.283 * (t + 0.0));
            const double g = 0.5 + 0.5 * std::sin(6.283 * (t + 0.33));
            const double b = 0.5 + 0.5 * std::sin(6.283 * (t + 0.67));
            // Upper and lower half blocks give two pixel rows per cell.
            s += "\x1b[38;2;" + channel(r * (1 - v / 2)) + ";" + channel(g * (1 - v / 2)) + ";" +
                 channel(b * (1 - v / 2)) + "m\x1b[48;2;" + channel(r * (1 - v / 2 - 0.04)) + ";" +
                 channel(g * (1 - v / 2 - 0.04)) + ";" + channel(b * (1 - v / 2 - 0.04)) + "m\xe2\x96\x80";
        }
        s += "\x1b[0m\r\n";
    }
    s += "\r\n";
    for (int x = 0; x < width; ++x)
        s += "\x1b[48;2;" + std::to_string(x * 255 / (width - 1)) + ";" +
             std::to_string(x * 255 / (width - 1)) + ";" + std::to_string(x * 255 / (width - 1)) + "m ";
    s += "\x1b[0m\r\n";
    return s;
}

std::string tuiFrame() {
    std::string s = "\x1b[?1049h\x1b[H\x1b[2J";
    s += "\x1b[44;97m\x1b[K  Process monitor                         CPU 23.4%   MEM 5.2G/16.0G   up 12 "
         "days\x1b[0m";
    auto at = [](int row, int col) {
        return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
    };
    // Frame drawn with DEC special graphics.
    s += at(3, 1) + "\x1b[36m\x1b(0l" + std::string(46, 'q') + "w" + std::string(51, 'q') + "k";
    for (int r = 4; r <= 20; ++r)
        s += at(r, 1) + "x" + at(r, 48) + "x" + at(r, 100) + "x";
    s += at(21, 1) + "m" + std::string(46, 'q') + "v" + std::string(51, 'q') + "j\x1b(B\x1b[0m";
    s += at(3, 3) + "\x1b[1;36m Cores \x1b[0m" + at(3, 50) + "\x1b[1;36m Processes \x1b[0m";
    const int load[] = {72, 35, 91, 12, 56, 44, 8, 63};
    for (int i = 0; i < 8; ++i) {
        const int bar = load[i] * 30 / 100;
        const char* colour = load[i] > 80 ? "31" : load[i] > 50 ? "33" : "32";
        s += at(5 + i * 2, 3) + "cpu" + std::to_string(i) + " [\x1b[" + colour + "m" +
             std::string(size_t(bar), '|') + "\x1b[0m" + std::string(size_t(30 - bar), ' ') + "] " +
             std::to_string(load[i]) + "%";
    }
    s += at(4, 50) + "\x1b[7m  PID USER     CPU%  MEM%  COMMAND              \x1b[0m";
    const char* procs[] = {" 1423 dev      41.2   3.1  node server.js",
                           " 2210 dev      18.7   1.2  cargo build",
                           "  312 root      6.1   0.4  sshd: dev",
                           " 4001 dev       2.3   0.9  vim notes.md",
                           "  981 postgres  1.9   2.7  postgres: writer",
                           " 5120 dev       0.8   0.2  tmux",
                           "    1 root      0.0   0.1  init"};
    for (int i = 0; i < 7; ++i)
        s += at(5 + i, 50) + (i == 0 ? "\x1b[1;33m" : "") + procs[i] + "\x1b[0m";
    // Rounded Unicode box, 22 cells wide.
    const std::string h = "\xe2\x94\x80", v = "\xe2\x94\x82";
    std::string rule;
    for (int i = 0; i < 20; ++i)
        rule += h;
    s += at(14, 50) + "\x1b[36m\xe2\x95\xad" + h + "\x1b[1m Unicode box \x1b[22m" + rule.substr(0, 6 * 3) +
         "\xe2\x95\xae";
    s += at(15, 50) + v +
         "\x1b[0m \xe2\x96\x88\xe2\x96\x93\xe2\x96\x92\xe2\x96\x91 blocks \xe2\x96\x80\xe2\x96\x84"
         "\xe2\x96\x8c\xe2\x96\x90   \x1b[36m" +
         v;
    s += at(16, 50) + "\xe2\x95\xb0" + rule + "\xe2\x95\xaf\x1b[0m";
    s += at(23, 1) + "\x1b[30;46m F1\x1b[0mHelp  \x1b[30;46m F3\x1b[0mSearch  \x1b[30;46m F9\x1b[0mKill  "
                     "\x1b[30;46m F10\x1b[0mQuit";
    return s;
}

std::string cjkEmoji() {
    std::string s = std::string(kPrompt) + "cat greetings.txt\r\n";
    s += "English     Hello, world!\r\n";
    s += "中文        你好，世界！终端模拟器\r\n";
    s += "日本語      こんにちは、世界！ターミナル\r\n";
    s += "한국어      안녕하세요, 세계!\r\n";
    s += "Emoji       \xf0\x9f\x9a\x80 \xf0\x9f\x94\x92 \xe2\x9c\x85 \xf0\x9f\x98\x80 \xf0\x9f\x8e\x89 "
         "\xf0\x9f\x90\xa7\r\n";
    s += "Combining   e\xcc\x81 n\xcc\x83 a\xcc\x8a  caf\xc3\xa9 na\xc3\xafve\r\n";
    s += "Aligned     |中|a|文|b|  <- two cells each\r\n";
    s += std::string(kPrompt);
    return s;
}

std::string shellSession() {
    std::string s = std::string(kPrompt) + "ls --color=auto\r\n";
    s += "\x1b[1;34mbuild\x1b[0m  \x1b[1;34msrc\x1b[0m  \x1b[1;34mtests\x1b[0m  CMakeLists.txt  README.md  "
         "\x1b[1;32mconfigure\x1b[0m  \x1b[1;31mrelease.tar.gz\x1b[0m\r\n";
    s += std::string(kPrompt) + "git log --oneline -5\r\n";
    s += "\x1b[33m4f2a9c1\x1b[0m (\x1b[1;36mHEAD -> \x1b[1;32mmain\x1b[0m) Fix reconnect backoff\r\n";
    s += "\x1b[33m9b1e0d7\x1b[0m Add terminal search\r\n";
    s += "\x1b[33m1c77e20\x1b[0m Faster scroll-back storage\r\n";
    s += "\x1b[33m8d0f3aa\x1b[0m Handle wide characters at the right edge\r\n";
    s += "\x1b[33m02b4c59\x1b[0m Initial import\r\n";
    s += std::string(kPrompt) + "tail -3 server.log\r\n";
    s += "2026-03-14 12:00:01 INFO  request served in 12ms path=/api/v1/items\r\n";
    s += "2026-03-14 12:00:02 \x1b[31mERROR\x1b[0m upstream timed out after 30s path=/api/v1/search\r\n";
    s += "2026-03-14 12:00:03 INFO  request served in 9ms path=/api/v1/items\r\n";
    s += std::string(kPrompt);
    return s;
}

} // namespace

VELMOR_GALLERY_PAGE(terminal_256_colors, 960, 560) {
    return makeView(colourChart());
}

VELMOR_GALLERY_PAGE(terminal_truecolor, 960, 560) {
    return makeView(gradient());
}

VELMOR_GALLERY_PAGE(terminal_tui_frame, 960, 560) {
    TerminalView* view = makeView(tuiFrame());
    return view;
}

VELMOR_GALLERY_PAGE(terminal_cjk_emoji, 960, 560) {
    TerminalView* view = makeView(cjkEmoji());
    view->setFocus();
    return view;
}

VELMOR_GALLERY_PAGE(terminal_selection, 960, 560) {
    TerminalView* view = makeView(shellSession());
    const int64_t top = view->model().firstVisibleAbsolute();
    view->setSelection({top + 3, 8}, {top + 5, 27});
    return view;
}

VELMOR_GALLERY_PAGE(terminal_search, 960, 560) {
    TerminalView* view = makeView(shellSession());
    view->showFindBar();
    view->findText(QStringLiteral("served"));
    return view;
}
