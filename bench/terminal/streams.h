#pragma once
// Deterministic byte streams shaped like real terminal output, shared by the engine
// and view benchmarks: plain log lines, coloured directory listings, a full-screen TUI
// redrawing itself, and CJK text.

#include <cstdint>
#include <string>

namespace velmor::bench {

class Lcg {
public:
    explicit Lcg(uint32_t seed) : _s(seed) {}
    uint32_t next() { return _s = _s * 1664525u + 1013904223u; }
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }

private:
    uint32_t _s;
};

inline std::string logLines(size_t bytes) {
    static const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static const char* paths[] = {"/api/v1/items", "/api/v1/users/42/profile", "/static/app.js", "/healthz",
                                  "/api/v1/search?q=terminal+emulator&page=3"};
    Lcg r(1);
    std::string s;
    s.reserve(bytes + 256);
    char buf[256];
    while (s.size() < bytes) {
        const int n = std::snprintf(buf, sizeof buf,
                                    "2026-03-%02u 12:%02u:%02u.%03u %-5s [worker-%u] GET %s status=%u "
                                    "bytes=%u duration=%ums\r\n",
                                    1 + r.below(28), r.below(60), r.below(60), r.below(1000),
                                    levels[r.below(6)], r.below(16), paths[r.below(5)],
                                    200 + r.below(4) * 100, r.below(100000), r.below(900));
        s.append(buf, size_t(n));
    }
    return s;
}

inline std::string colouredLs(size_t bytes, int cols) {
    static const char* colours[] = {"01;34", "01;32", "00", "01;36", "01;31", "00", "00", "01;35"};
    static const char* names[] = {"src",       "build.sh",   "README.md", "lib",  "archive.tar.gz",
                                  "notes.txt", "Makefile",   "image.png", "docs", "CMakeLists.txt",
                                  "include",   "config.yaml"};
    Lcg r(2);
    std::string s;
    s.reserve(bytes + 512);
    const int width = 20;
    while (s.size() < bytes) {
        for (int x = 0; x + width <= cols; x += width) {
            const int k = int(r.below(12));
            std::string name = names[k];
            if (r.below(2))
                name += std::to_string(r.below(100));
            s += "\x1b[";
            s += colours[r.below(8)];
            s += 'm';
            s += name;
            s += "\x1b[0m";
            s.append(size_t(std::max(1, width - int(name.size()))), ' ');
        }
        s += "\r\n";
    }
    return s;
}

// Frames of a full-screen monitor: cursor addressing, colours, box drawing, bars.
inline std::string tuiRedraw(size_t bytes, int cols, int rows) {
    Lcg r(3);
    std::string s;
    s.reserve(bytes + 4096);
    s += "\x1b[?1049h\x1b[?25l";
    char buf[64];
    while (s.size() < bytes) {
        s += "\x1b[H\x1b[44;97m";
        s += " CPU 12.3%  MEM 4.1G/16G  load 0.42 0.51 0.60";
        s += "\x1b[K\x1b[0m";
        for (int y = 2; y <= rows; ++y) {
            std::snprintf(buf, sizeof buf, "\x1b[%d;1H", y);
            s += buf;
            if (y == 2 || y == rows) {
                s += "\x1b(0\x1b[36m";
                s += y == 2 ? 'l' : 'm';
                s.append(size_t(cols - 2), 'q');
                s += y == 2 ? 'k' : 'j';
                s += "\x1b(B\x1b[0m";
                continue;
            }
            s += "\x1b(0\x1b[36mx\x1b(B\x1b[0m";
            std::snprintf(buf, sizeof buf, "\x1b[38;5;%um%6u \x1b[0m", 16 + r.below(216), r.below(99999));
            s += buf;
            const int bar = int(r.below(uint32_t(std::max(cols - 30, 1))));
            std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;80m", r.below(256), r.below(256));
            s += buf;
            s.append(size_t(bar), '|');
            s += "\x1b[0m\x1b[K";
            std::snprintf(buf, sizeof buf, "\x1b[%d;%dH\x1b(0\x1b[36mx\x1b(B\x1b[0m", y, cols);
            s += buf;
        }
    }
    s += "\x1b[?25h\x1b[?1049l";
    return s;
}

inline std::string cjkText(size_t bytes) {
    static const char* words[] = {"終端", "模擬器", "速度", "測試", "日本語", "한국어", "文字",   "表示",
                                  "处理", "数据",   "网络", "连接", "ok",     "成功",   "エラー", "ファイル"};
    Lcg r(4);
    std::string s;
    s.reserve(bytes + 256);
    int col = 0;
    while (s.size() < bytes) {
        s += words[r.below(16)];
        s += r.below(4) ? "" : " ";
        col += 5;
        if (col > 60) {
            s += "\r\n";
            col = 0;
        }
    }
    return s;
}

} // namespace velmor::bench
