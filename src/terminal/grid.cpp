#include "terminal/grid.h"

#include "terminal/scrollback.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace velmor::terminal {

void Row::clearMarksFrom(int from, int to) {
    std::erase_if(combining, [&](const auto& m) { return m.first >= from && m.first < to; });
}

Grid::Grid(int cols, int rows) : _cols(cols), _rowCount(rows) {
    _rows.resize(size_t(rows));
    for (Row& r : _rows)
        r.cells.assign(size_t(cols), Cell{});
    _dirty.assign(size_t(rows), 1);
}

namespace {
inline void fill(Row& r, int from, int to, const Cell& blank) {
    static_assert(std::is_trivially_copyable_v<Cell>);
    if (from >= to)
        return;
    // The default blank is all zero bits (see Scrollback::push); a flood clears a row
    // per line, and memset beats a loop of 16-byte copies.
    if (blank == Cell{})
        std::memset(static_cast<void*>(r.cells.data() + from), 0, size_t(to - from) * sizeof(Cell));
    else
        std::fill(r.cells.begin() + from, r.cells.begin() + to, blank);
}
} // namespace

void Grid::clearRow(int y, const Cell& blank, int extent) {
    Row& r = row(y);
    fill(r, 0, extent >= 0 && blank == Cell{} ? std::min(extent, _cols) : _cols, blank);
    r.combining.clear();
    r.wrapped = false;
    markDirty(y);
}

void Grid::scrollUp(int top, int bottom, int n, const Cell& blank, Scrollback* scrollback) {
    const int height = bottom - top + 1;
    n = std::clamp(n, 0, height);
    if (n == 0)
        return;
    if (top == 0 && bottom == _rowCount - 1) {
        for (int k = 0; k < n; ++k) {
            const int extent = scrollback ? scrollback->push(row(0)) : -1;
            clearRow(0, blank, extent);
            _top = _top + 1 == _rowCount ? 0 : _top + 1;
        }
        _allDirty = true;
        return;
    }
    if (scrollback && top == 0)
        for (int k = 0; k < n; ++k)
            scrollback->push(row(k));
    for (int y = top; y + n <= bottom; ++y)
        std::swap(row(y), row(y + n));
    for (int y = bottom - n + 1; y <= bottom; ++y)
        clearRow(y, blank);
    for (int y = top; y <= bottom; ++y)
        markDirty(y);
}

void Grid::scrollUpDiscarding(const Cell& blank, Scrollback& scrollback, bool leavingDropped, bool newDropped) {
    int extent = -1; // unknown after a dropped row: clear it all
    if (leavingDropped)
        scrollback.pushDropped();
    else
        extent = scrollback.push(row(0));
    if (!newDropped)
        clearRow(0, blank, extent);
    _top = _top + 1 == _rowCount ? 0 : _top + 1;
    _allDirty = true;
}

void Grid::scrollDown(int top, int bottom, int n, const Cell& blank) {
    const int height = bottom - top + 1;
    n = std::clamp(n, 0, height);
    if (n == 0)
        return;
    for (int y = bottom; y - n >= top; --y)
        std::swap(row(y), row(y - n));
    for (int y = top; y < top + n; ++y)
        clearRow(y, blank);
    for (int y = top; y <= bottom; ++y)
        markDirty(y);
}

void Grid::repairWide(int y, int from, int to) {
    Row& r = row(y);
    Cell* c = r.cells.data();
    if (from > 0 && from < _cols && (c[from].flags & attr::WideTrail)) {
        c[from - 1].ch = 0;
        c[from - 1].flags &= uint16_t(~(attr::WideLead | attr::HasCombining));
        c[from].flags &= uint16_t(~attr::WideTrail);
    }
    if (to > 0 && to < _cols && (c[to].flags & attr::WideTrail)) {
        c[to].flags &= uint16_t(~attr::WideTrail);
        c[to].ch = 0;
    }
}

void Grid::erase(int y, int from, int to, const Cell& blank) {
    from = std::clamp(from, 0, _cols);
    to = std::clamp(to, 0, _cols);
    if (from >= to)
        return;
    splitWide(y, from, to);
    Row& r = row(y);
    fill(r, from, to, blank);
    if (!r.combining.empty())
        r.clearMarksFrom(from, to);
    markDirty(y);
}

void Grid::insertCells(int y, int x, int n, const Cell& blank) {
    if (x >= _cols)
        return;
    n = std::clamp(n, 0, _cols - x);
    if (n == 0)
        return;
    splitWide(y, x, x);
    Row& r = row(y);
    // A wide character pushed half over the right edge is cut.
    const int lastKept = _cols - n - 1;
    if (lastKept >= 0 && (r.cells[size_t(lastKept)].flags & attr::WideLead))
        r.cells[size_t(lastKept)] = blank;
    std::move_backward(r.cells.begin() + x, r.cells.end() - n, r.cells.end());
    fill(r, x, x + n, blank);
    if (!r.combining.empty()) {
        r.clearMarksFrom(_cols - n, _cols + n);
        for (auto& m : r.combining)
            if (m.first >= x)
                m.first = uint16_t(m.first + n);
        std::erase_if(r.combining, [&](const auto& m) { return m.first >= _cols; });
    }
    markDirty(y);
}

void Grid::deleteCells(int y, int x, int n, const Cell& blank) {
    if (x >= _cols)
        return;
    n = std::clamp(n, 0, _cols - x);
    if (n == 0)
        return;
    splitWide(y, x, x + n);
    Row& r = row(y);
    std::move(r.cells.begin() + x + n, r.cells.end(), r.cells.begin() + x);
    fill(r, _cols - n, _cols, blank);
    if (!r.combining.empty()) {
        r.clearMarksFrom(x, x + n);
        for (auto& m : r.combining)
            if (m.first >= x + n)
                m.first = uint16_t(m.first - n);
    }
    markDirty(y);
}

void Grid::resize(int cols, int rows) {
    std::vector<Row> ordered;
    ordered.reserve(size_t(rows));
    for (int y = 0; y < std::min(rows, _rowCount); ++y)
        ordered.push_back(std::move(row(y)));
    ordered.resize(size_t(rows));
    for (Row& r : ordered) {
        if (int(r.cells.size()) > cols && cols > 0 && (r.cells[size_t(cols - 1)].flags & attr::WideLead))
            r.cells[size_t(cols - 1)] = Cell{};
        r.cells.resize(size_t(cols), Cell{});
        std::erase_if(r.combining, [&](const auto& m) { return m.first >= cols; });
    }
    _rows = std::move(ordered);
    _cols = cols;
    _rowCount = rows;
    _top = 0;
    _dirty.assign(size_t(rows), 1);
    _allDirty = true;
}

void Grid::setRows(std::vector<Row> rows) {
    _rows = std::move(rows);
    _rowCount = int(_rows.size());
    _cols = _rows.empty() ? _cols : int(_rows[0].cells.size());
    _top = 0;
    _dirty.assign(size_t(_rowCount), 1);
    _allDirty = true;
}

bool Grid::anyDirty() const {
    if (_allDirty)
        return true;
    return std::find(_dirty.begin(), _dirty.end(), 1) != _dirty.end();
}

void Grid::clearDirty() {
    std::memset(_dirty.data(), 0, _dirty.size());
    _allDirty = false;
}

} // namespace velmor::terminal
