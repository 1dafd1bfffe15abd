#include "terminal/screen_text.h"

#include "terminal/utf8.h"

#include <algorithm>
#include <utf8proc.h>

namespace velmor::terminal {

namespace {

bool isWordChar(char32_t c) {
    if (c == 0)
        return false;
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./~:@%+#?=&").find(char(c)) != std::string_view::npos;
    }
    const auto cat = utf8proc_category(utf8proc_int32_t(c));
    return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
           (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cat == UTF8PROC_CATEGORY_MN;
}

std::string rowText(const Row& r, int from, int to, bool trim) {
    std::string s;
    for (int x = from; x <= to && x < int(r.cells.size()); ++x) {
        const Cell& c = r.cells[size_t(x)];
        if (c.flags & attr::WideTrail)
            continue;
        appendUtf8(s, c.ch ? c.ch : U' ');
        if (c.flags & attr::HasCombining)
            if (const auto* marks = r.marksAt(x))
                for (char32_t m : *marks)
                    appendUtf8(s, m);
    }
    if (trim)
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
    return s;
}

} // namespace

std::string lineText(const Screen& screen, int line) {
    Row r;
    screen.lineAt(line, r);
    return rowText(r, 0, screen.cols() - 1, true);
}

std::string screenText(const Screen& screen) {
    std::string out;
    for (int y = 0; y < screen.rows(); ++y) {
        out += rowText(screen.row(y), 0, screen.cols() - 1, true);
        out += '\n';
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string textBetween(const Screen& screen, TextPoint a, TextPoint b) {
    if (b < a)
        std::swap(a, b);
    std::string out;
    Row r;
    for (int64_t line = a.line; line <= b.line; ++line) {
        if (!screen.lineAtAbsolute(line, r))
            continue;
        const int from = line == a.line ? a.col : 0;
        const int to = line == b.line ? b.col : screen.cols() - 1;
        const bool continues = r.wrapped && line != b.line;
        out += rowText(r, from, to, !continues);
        if (line != b.line && !continues)
            out += '\n';
    }
    return out;
}

TextRange wordAt(const Screen& screen, TextPoint p) {
    Row r;
    if (!screen.lineAtAbsolute(p.line, r))
        return {p, p};
    int col = std::clamp(p.col, 0, screen.cols() - 1);
    if ((r.cells[size_t(col)].flags & attr::WideTrail) && col > 0)
        --col;
    auto cls = [&](int x) -> int {
        const char32_t ch = r.cells[size_t(x)].ch;
        if (isWordChar(ch))
            return 1;
        return (ch == 0 || ch == U' ') ? 0 : 2 + int(ch); // each other symbol is a class of its own
    };
    auto trail = [&](int x) {
        return (r.cells[size_t(x)].flags & attr::WideTrail) != 0;
    };
    const int k = cls(col);
    int s = col;
    while (s > 0) {
        int prev = s - 1;
        if (trail(prev) && prev > 0)
            --prev;
        if (cls(prev) != k)
            break;
        s = prev;
    }
    int e = col;
    if (e + 1 < screen.cols() && trail(e + 1))
        ++e;
    while (e + 1 < screen.cols() && cls(e + 1) == k) {
        ++e;
        if (e + 1 < screen.cols() && trail(e + 1))
            ++e;
    }
    return {{p.line, s}, {p.line, e}};
}

TextRange lineAtPoint(const Screen& screen, TextPoint p) {
    Row r;
    int64_t first = p.line, last = p.line;
    while (screen.lineAtAbsolute(first - 1, r) && r.wrapped)
        --first;
    while (screen.lineAtAbsolute(last, r) && r.wrapped && screen.lineAtAbsolute(last + 1, r))
        ++last;
    return {{first, 0}, {last, screen.cols() - 1}};
}

std::vector<TextRange> find(const Screen& screen, std::string_view needle, bool caseSensitive) {
    std::u32string pattern;
    {
        Utf8Decoder d;
        char32_t cp;
        for (char ch : needle)
            if (d.feed(uint8_t(ch), cp))
                pattern.push_back(cp);
    }
    auto fold = [&](char32_t c) {
        return caseSensitive ? c : char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
    };
    for (char32_t& c : pattern)
        c = fold(c);
    std::vector<TextRange> hits;
    if (pattern.empty())
        return hits;

    std::u32string text;
    std::vector<TextPoint> where;
    auto flush = [&] {
        for (size_t pos = 0; (pos = text.find(pattern, pos)) != std::u32string::npos; pos += pattern.size()) {
            hits.push_back({where[pos], where[pos + pattern.size() - 1]});
        }
        text.clear();
        where.clear();
    };
    Row r;
    const int64_t base = screen.firstVisibleAbsolute();
    for (int line = -screen.historySize(); line < screen.rows(); ++line) {
        screen.lineAt(line, r);
        for (int x = 0; x < screen.cols(); ++x) {
            const Cell& c = r.cells[size_t(x)];
            if (c.flags & attr::WideTrail)
                continue;
            text.push_back(fold(c.ch ? c.ch : U' '));
            where.push_back({base + line, (c.flags & attr::WideLead) ? x + 1 : x});
        }
        if (!r.wrapped)
            flush();
    }
    flush();
    // `where` holds the last column of each character; the start of a hit is its first.
    for (TextRange& h : hits) {
        Row row;
        if (screen.lineAtAbsolute(h.start.line, row) && h.start.col > 0 &&
            (row.cells[size_t(h.start.col)].flags & attr::WideTrail))
            --h.start.col;
    }
    return hits;
}

} // namespace velmor::terminal
