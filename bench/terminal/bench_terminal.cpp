// Parser and screen throughput of our engine against bare libvterm (its screen layer,
// no callbacks), on the same byte streams in the same run, at 80x24 and 200x50; and
// the memory a full scroll-back of 200-column output takes.
#include "streams.h"
#include "terminal/terminal_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include <vterm.h>

using velmor::terminal::TerminalModel;
namespace b = velmor::bench;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Chunk ends that never split a UTF-8 character (libvterm would show U+FFFD there).
std::vector<size_t> chunkEnds(const std::string& s) {
    std::vector<size_t> ends;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = std::min(pos + kChunk, s.size());
        while (end < s.size() && end > pos + 1 && (uint8_t(s[end]) & 0xC0) == 0x80)
            --end;
        ends.push_back(end);
        pos = end;
    }
    return ends;
}

double seconds(const std::function<void()>& f, int repeats) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

double oursMBps(const std::string& s, const std::vector<size_t>& ends, int cols, int rows) {
    const double t = seconds(
        [&] {
            TerminalModel m(cols, rows);
            size_t pos = 0;
            for (size_t end : ends) {
                m.write(std::string_view(s).substr(pos, end - pos));
                pos = end;
            }
        },
        5);
    return double(s.size()) / t / 1e6;
}

double vtermMBps(const std::string& s, const std::vector<size_t>& ends, int cols, int rows) {
    const double t = seconds(
        [&] {
            VTerm* vt = vterm_new(rows, cols);
            vterm_set_utf8(vt, 1);
            VTermScreen* screen = vterm_obtain_screen(vt);
            vterm_screen_enable_altscreen(screen, 1);
            vterm_screen_reset(screen, 1);
            size_t pos = 0;
            for (size_t end : ends) {
                vterm_input_write(vt, s.data() + pos, end - pos);
                pos = end;
            }
            vterm_free(vt);
        },
        2);
    return double(s.size()) / t / 1e6;
}

} // namespace

int main() {
    struct Size {
        int cols, rows;
    };
    const Size sizes[] = {{80, 24}, {200, 50}};
    const size_t bytes = 8u << 20;
    std::vector<std::string> summary;
    char line[256];
    std::printf("%-22s %10s %12s %12s %8s\n", "stream", "size", "ours MB/s", "libvterm MB/s", "ratio");
    for (const Size sz : sizes) {
        struct Stream {
            const char* name;
            std::string data;
        };
        const Stream streams[] = {
            {"log", b::logLines(bytes)},
            {"ls_color", b::colouredLs(bytes, sz.cols)},
            {"tui_redraw", b::tuiRedraw(bytes, sz.cols, sz.rows)},
            {"cjk", b::cjkText(bytes)},
        };
        for (const Stream& st : streams) {
            const auto ends = chunkEnds(st.data);
            const double ours = oursMBps(st.data, ends, sz.cols, sz.rows);
            const double ref = vtermMBps(st.data, ends, sz.cols, sz.rows);
            std::printf("%-22s %4dx%-5d %12.1f %12.1f %8.2f\n", st.name, sz.cols, sz.rows, ours, ref,
                        ours / ref);
            std::snprintf(line, sizeof line, "bench terminal_%s_%dx%d: %.1f MB/s (%.2fx libvterm)", st.name,
                          sz.cols, sz.rows, ours, ours / ref);
            summary.emplace_back(line);
        }
    }

    // A full scroll-back of typical 200-column output: log lines of varying length,
    // some of them coloured.
    {
        TerminalModel m(200, 50);
        const std::string logs = b::logLines(3u << 20);
        const std::string ls = b::colouredLs(1u << 20, 200);
        size_t lp = 0, cp = 0;
        int lines = 0;
        b::Lcg r(5);
        while (m.historySize() < TerminalModel::kDefaultScrollback || lines < 10050) {
            if (r.below(5) == 0) {
                const size_t e = ls.find("\r\n", cp) + 2;
                m.write(std::string_view(ls).substr(cp, e - cp));
                cp = e < ls.size() ? e : 0;
            } else {
                // Join two log lines into one row of up to 200 columns.
                const size_t e1 = logs.find("\r\n", lp);
                const size_t e2 = logs.find("\r\n", e1 + 2);
                std::string row = logs.substr(lp, e1 - lp) + " | " + logs.substr(e1 + 2, e2 - e1 - 2);
                row.resize(std::min<size_t>(row.size(), 200));
                m.write(row + "\r\n");
                lp = e2 + 2 < logs.size() - 512 ? e2 + 2 : 0;
            }
            ++lines;
        }
        const double mb = double(m.scrollbackMemoryBytes()) / (1 << 20);
        const double flat =
            double(TerminalModel::kDefaultScrollback) * 200 * sizeof(velmor::terminal::Cell) / (1 << 20);
        std::printf("scroll-back of %d lines at 200 columns: %.2f MB (a flat cell array: %.1f MB)\n",
                    m.historySize(), mb, flat);
        std::snprintf(line, sizeof line, "bench terminal_scrollback_memory: %.2f MB (%.2fx flat cell array)",
                      mb, mb / flat);
        summary.emplace_back(line);
    }
    for (const std::string& s : summary)
        std::printf("%s\n", s.c_str());
    return 0;
}
