#pragma once
// The cells of one screen buffer (main or alternate) and the operations on whole rows
// and cell ranges that the emulation composes its commands from.
//
// Rows live in a ring: scrolling the whole screen up advances the ring's start and
// clears the row that falls off (after handing it to the scroll-back), so it costs one
// row, not a copy of every cell. Scrolling a partial region moves Row objects (their
// cell arrays are swapped, not copied).
//
// Damage: each visible row has a dirty flag that every change sets; the view reads
// and clears them (TerminalModel::takeDamage). Not thread-safe.

#include "terminal/cell.h"

#include <cstdint>
#include <vector>

namespace velmor::terminal {

class Scrollback;

class Grid {
public:
    Grid(int cols, int rows);

    int cols() const { return _cols; }
    int rows() const { return _rowCount; }

    Row& row(int y) {
        int i = _top + y;
        if (i >= _rowCount)
            i -= _rowCount;
        return _rows[size_t(i)];
    }
    const Row& row(int y) const { return const_cast<Grid*>(this)->row(y); }

    // Moves rows [top, bottom] up by n; rows leaving at `top` go to `scrollback` when it
    // is given and top == 0. New rows at the bottom are filled with `blank`.
    void scrollUp(int top, int bottom, int n, const Cell& blank, Scrollback* scrollback);
    void scrollDown(int top, int bottom, int n, const Cell& blank);
    // Scrolls the whole screen up by one row, for lines the caller knows are dropped
    // from `scrollback` before anyone reads them: the leaving row is stored as an empty
    // line when `leavingDropped`, and the new bottom row keeps whatever it held (it
    // must never be read) when `newDropped`; otherwise as scrollUp().
    void scrollUpDiscarding(const Cell& blank, Scrollback& scrollback, bool leavingDropped, bool newDropped);
    // Fills cells [from, to) of row y with `blank`, dropping their combining marks and
    // repairing a wide character cut in half at either edge.
    void erase(int y, int from, int to, const Cell& blank);
    // Blanks row y. `extent`: only cells before it can differ from Cell{} (a bound the
    // caller knows), so filling with Cell{} may stop there.
    void clearRow(int y, const Cell& blank, int extent = -1);
    // Inserts n blanks at x (cells pushed past the edge are lost) / deletes n cells at x.
    void insertCells(int y, int x, int n, const Cell& blank);
    void deleteCells(int y, int x, int n, const Cell& blank);
    // Repairs a wide character that a write of [from, to) is about to cut.
    void splitWide(int y, int from, int to) {
        const Cell* c = row(y).cells.data();
        if ((from > 0 && from < _cols && (c[from].flags & attr::WideTrail)) ||
            (to > 0 && to < _cols && (c[to].flags & attr::WideTrail)))
            repairWide(y, from, to);
    }

    // New size: rows and columns cut or padded; no reflow (the model does that).
    void resize(int cols, int rows);
    // Replaces all rows (reflow); `rows` has exactly rows() entries of cols() cells.
    void setRows(std::vector<Row> rows);

    void markDirty(int y) { _dirty[size_t(y)] = 1; }
    void markAllDirty() { _allDirty = true; }
    bool isDirty(int y) const { return _allDirty || _dirty[size_t(y)]; }
    bool anyDirty() const;
    void clearDirty();

private:
    void repairWide(int y, int from, int to);

    int _cols, _rowCount;
    int _top = 0;
    std::vector<Row> _rows;
    std::vector<uint8_t> _dirty;
    bool _allDirty = true;
};

} // namespace velmor::terminal
