#include "terminal/reflow.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace velmor::terminal {

namespace {

bool isBlankRow(const Row& r) {
    const Cell blank{};
    return !r.wrapped &&
           std::all_of(r.cells.begin(), r.cells.end(), [&](const Cell& c) { return c == blank; });
}

// Joins physical rows into logical lines (following wraps) and cuts them again at
// `cols`; a wide character never splits. `cursorRow`/`cursorCol` locate the cursor in
// `phys` (cursorRow -1: none); its new place in `out` is returned through the last two.
void rewrapRows(std::vector<Row>& phys, int newCols, int64_t cursorRow, int cursorCol, std::vector<Row>& out,
                int64_t& outCursorRow, int& outCursorCol) {
    out.reserve(phys.size());
    const Cell blankCell{};
    std::vector<Cell> cells;
    std::vector<std::pair<int, std::u32string>> marks;
    size_t i = 0;
    while (i < phys.size()) {
        cells.clear();
        marks.clear();
        int64_t cursorOffset = -1;
        for (;;) {
            Row& r = phys[i];
            if (int64_t(i) == cursorRow)
                cursorOffset = int64_t(cells.size()) + cursorCol;
            for (auto& [col, m] : r.combining)
                marks.push_back({int(cells.size()) + col, std::move(m)});
            cells.insert(cells.end(), r.cells.begin(), r.cells.end());
            const bool more = r.wrapped && i + 1 < phys.size();
            ++i;
            if (!more)
                break;
        }
        size_t len = cells.size();
        while (len > 0 && cells[len - 1] == blankCell)
            --len;
        const size_t firstOut = out.size();
        size_t pos = 0;
        do {
            size_t end = std::min(pos + size_t(newCols), len);
            if (end < len && end > pos && (cells[end - 1].flags & attr::WideLead))
                --end; // a wide character never splits: it moves to the next row
            if (end == pos && pos < len)
                end = pos + 1;
            Row row;
            row.cells.assign(size_t(newCols), Cell{});
            for (size_t k = pos; k < end; ++k) {
                Cell c = cells[k];
                if (k - pos + 1 == size_t(newCols) && (c.flags & attr::WideLead))
                    c.flags &= uint16_t(~attr::WideLead); // only in a one-column terminal
                row.cells[k - pos] = c;
            }
            for (auto& [off, m] : marks)
                if (size_t(off) >= pos && size_t(off) < end)
                    row.combining.push_back({uint16_t(size_t(off) - pos), m});
            row.wrapped = end < len;
            if (cursorOffset >= int64_t(pos) && (cursorOffset < int64_t(end) || end >= len)) {
                int64_t col = cursorOffset - int64_t(pos);
                if (col == newCols)
                    col = newCols - 1; // just after a full row: stays at its end
                outCursorRow = int64_t(out.size()) + col / newCols;
                outCursorCol = int(col % newCols);
                cursorOffset = -1;
            }
            out.push_back(std::move(row));
            pos = end;
        } while (pos < len);
        if (cursorOffset >= 0) { // the cursor lies beyond the text of an empty line
            outCursorRow = int64_t(firstOut) + cursorOffset / newCols;
            outCursorCol = int(cursorOffset % newCols);
        }
        while (int64_t(out.size()) <= outCursorRow) {
            out.emplace_back();
            out.back().cells.assign(size_t(newCols), Cell{});
        }
    }
}

} // namespace

void reflowMain(Grid& main, Scrollback& scrollback, int oldCols, int oldRows, int newCols, int newRows,
                int& cursorX, int& cursorY) {
    const bool rewrap = newCols != oldCols;
    Scrollback old = std::move(scrollback);
    scrollback = Scrollback(old.capacity(), old.pushed() - old.size());

    // The screen, with the scroll-back lines whose logical line continues onto it.
    size_t start = old.size();
    while (start > 0 && old.wrapped(start - 1))
        --start;
    std::vector<Row> phys;
    phys.reserve(old.size() - start + size_t(oldRows));
    for (size_t i = start; i < old.size(); ++i) {
        phys.emplace_back();
        old.restore(i, phys.back(), oldCols);
    }
    for (int y = 0; y < oldRows; ++y)
        phys.push_back(std::move(main.row(y)));
    const int64_t cursorRow = int64_t(old.size() - start) + cursorY;
    while (int64_t(phys.size()) > cursorRow + 1 && isBlankRow(phys.back()))
        phys.pop_back();

    std::vector<Row> out;
    int64_t outCursorRow = 0;
    int outCursorCol = 0;
    if (rewrap) {
        rewrapRows(phys, newCols, cursorRow, cursorX, out, outCursorRow, outCursorCol);
    } else {
        out = std::move(phys);
        outCursorRow = cursorRow;
        outCursorCol = cursorX;
    }

    // A screen with room left takes lines back from the scroll-back, whole logical
    // lines at a time.
    int64_t unused = 0;
    int unusedCol = 0;
    while (int64_t(out.size()) < newRows && start > 0) {
        size_t b = start - 1;
        while (b > 0 && old.wrapped(b - 1))
            --b;
        std::vector<Row> lines(start - b);
        for (size_t i = b; i < start; ++i)
            old.restore(i, lines[i - b], oldCols);
        std::vector<Row> rows;
        if (rewrap)
            rewrapRows(lines, newCols, -1, 0, rows, unused, unusedCol);
        else
            rows = std::move(lines);
        outCursorRow += int64_t(rows.size());
        std::move(out.begin(), out.end(), std::back_inserter(rows));
        out = std::move(rows);
        start = b;
    }
    if (out.empty()) {
        out.emplace_back();
        out.back().cells.assign(size_t(newCols), Cell{});
        outCursorRow = 0, outCursorCol = 0;
    }

    // The older lines move over unchanged when they still fit, and are cut anew
    // otherwise; the common case costs no decoding at all.
    std::vector<Row> lines, rows;
    for (size_t i = 0; i < start;) {
        size_t e = i;
        while (e + 1 < start && old.wrapped(e))
            ++e;
        if (!rewrap || (e == i && old.lineLength(i) <= newCols)) {
            for (size_t k = i; k <= e; ++k)
                old.moveLineTo(k, scrollback);
        } else {
            lines.resize(e - i + 1);
            for (size_t k = i; k <= e; ++k)
                old.restore(k, lines[k - i], oldCols);
            rows.clear();
            rewrapRows(lines, newCols, -1, 0, rows, unused, unusedCol);
            for (Row& r : rows)
                scrollback.push(r);
        }
        i = e + 1;
    }

    const int64_t total = int64_t(out.size());
    int64_t top = std::max<int64_t>(0, total - newRows);
    if (outCursorRow < top)
        top = outCursorRow;
    for (int64_t k = 0; k < top; ++k) {
        out[size_t(k)].cells.resize(size_t(newCols), Cell{});
        scrollback.push(out[size_t(k)]);
    }
    std::vector<Row> screen;
    screen.reserve(size_t(newRows));
    for (int64_t k = top; k < top + newRows; ++k) {
        if (k < total) {
            Row r = std::move(out[size_t(k)]);
            if (int(r.cells.size()) != newCols) {
                if (int(r.cells.size()) > newCols && (r.cells[size_t(newCols - 1)].flags & attr::WideLead))
                    r.cells[size_t(newCols - 1)] = Cell{};
                r.cells.resize(size_t(newCols), Cell{});
                std::erase_if(r.combining, [&](const auto& m) { return m.first >= newCols; });
            }
            screen.push_back(std::move(r));
        } else {
            screen.emplace_back();
            screen.back().cells.assign(size_t(newCols), Cell{});
        }
    }
    main.setRows(std::move(screen));
    cursorY = int(std::clamp<int64_t>(outCursorRow - top, 0, newRows - 1));
    cursorX = std::clamp(outCursorCol, 0, newCols - 1);
}

} // namespace velmor::terminal
