#include "terminal/feed_run.h"

#include "terminal/byte_scan.h"

#include <algorithm>
#include <cstring>

namespace velmor::terminal {

FeedRun scanFeedRun(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    FeedRun run;
    size_t feeds = 0;
    size_t i = 0;
    while (i < n) {
        if (b[i] != 0x1B) {
            // Bytes of UTF-8 characters (malformed ones too) print or vanish; a control
            // byte after a cut character is read again in the ground state.
            const void* esc = std::memchr(b + i, 0x1B, n - i);
            const size_t end = esc ? size_t(static_cast<const unsigned char*>(esc) - b) : n;
            feeds += scan::countFeeds(b + i, end - i);
            i = end;
            run = {i, feeds};
            continue;
        }
        if (i + 1 >= n)
            break;
        const unsigned char k = b[i + 1];
        size_t j = i + 2;
        if (k == '[') {
            while (j < n && b[j] >= '0' && b[j] <= ';')
                ++j;
            if (j >= n)
                break;
            switch (b[j]) {
            case 'm':
            case 'K':
            case 'C':
            case 'D':
            case 'G':
            case '`':
            case 'X':
            case '@':
            case 'P':
                ++j;
                break;
            default:
                return run;
            }
        } else if (k == ']') {
            while (j < n && b[j] != 0x07 && b[j] != 0x1B && b[j] != 0x18 && b[j] != 0x1A)
                ++j;
            if (j >= n || (b[j] == 0x1B && j + 1 >= n))
                break;
            if (b[j] == 0x07)
                j += 1;
            else if (b[j] == 0x1B && b[j + 1] == '\\')
                j += 2;
            else
                return run;
        } else if (k == '(' || k == ')' || k == '*' || k == '+') {
            if (j >= n)
                break;
            if (b[j] < 0x30 || b[j] > 0x7E)
                return run;
            ++j;
        } else if (k != '=' && k != '>' && k != '\\') {
            return run;
        }
        i = j;
        run = {i, feeds};
    }
    return run;
}

size_t skipStop(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t j = 1;
    if (b[0] == 0x1B && n > 1) {
        const unsigned char k = b[1];
        j = 2;
        if (k == '[') {
            while (j < n && (b[j] < 0x40 || b[j] > 0x7E))
                ++j;
            return std::min(j + 1, n);
        }
        if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
            while (j < n && b[j] != 0x07 && !(b[j] == 0x1B && j + 1 < n && b[j + 1] == '\\'))
                ++j;
            return std::min(j + (j < n && b[j] == 0x1B ? 2 : 1), n);
        }
        while (j < n && b[j - 1] >= 0x20 && b[j - 1] <= 0x2F)
            ++j;
        return j;
    }
    while (j < n && b[j - 1] != 0x07 && b[j - 1] != 0x0A && b[j - 1] != 0x0B && b[j - 1] != 0x0C &&
           b[j] != 0x1B)
        ++j;
    return j;
}

} // namespace velmor::terminal
