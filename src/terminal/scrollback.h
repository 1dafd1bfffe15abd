#pragma once
// Lines that scrolled off the top of the main screen, kept compactly.
//
// A stored line is one heap block: the style runs (16 bytes per change of style)
// followed by the text in UTF-8, one character per cell (combining marks follow their
// base; the right half of a wide character is implied by the width of its base).
// Trailing default blanks are dropped, so a line of plain ASCII costs its text plus
// a small header, not a full cell array. The store is a ring of `capacity` lines: when
// full, the oldest line is dropped and its buffer reused.
//
// Lines are addressed 0 (oldest) .. size()-1 (newest). `pushed()` counts every line
// ever added minus those taken back by popNewest(), which gives the view stable
// numbers for lines while more scroll in. Not thread-safe.

#include "terminal/cell.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::terminal {

class Scrollback {
public:
    explicit Scrollback(size_t capacity, uint64_t pushedBefore = 0)
        : _capacity(capacity), _pushed(pushedBefore) {}

    size_t size() const { return _count; }
    size_t capacity() const { return _capacity; }
    uint64_t pushed() const { return _pushed; }

    // Stores `row`; returns how many of its cells were kept: those after are default
    // blanks (Cell{}).
    int push(const Row& row);
    // Stores an empty line in place of one that is certain to be dropped before it is
    // read: the count and the ring move exactly as push() moves them.
    void pushDropped();
    // Moves line i, as stored, to the end of `dest` (line i is left empty).
    void moveLineTo(size_t i, Scrollback& dest);
    // Restores line i into `out`, `cols` cells wide (longer lines are cut).
    void restore(size_t i, Row& out, int cols) const;
    // Number of cells line i uses (without trailing default blanks).
    int lineLength(size_t i) const;
    bool wrapped(size_t i) const;
    // Removes the newest line into `out` (for resizes that pull lines back onto the
    // screen). Returns false when empty.
    bool popNewest(Row& out, int cols);
    void clear();

    // Bytes held, including the ring and each line's heap block.
    size_t memoryBytes() const;

private:
    struct Line {
        std::string data; // runs, then UTF-8 text
        uint16_t runs = 0;
        uint16_t cells = 0;
        bool wrapped = false;
    };
    const Line& at(size_t i) const { return _lines[(_head + i) % _lines.size()]; }
    Line& append(); // the slot for a new newest line (the oldest is dropped when full)

    std::vector<Line> _lines;
    size_t _capacity;
    size_t _head = 0; // index in _lines of the oldest line
    size_t _count = 0;
    uint64_t _pushed = 0;
    // A change of style at column `col`, as stored at the head of a line.
    struct Run {
        uint16_t col;
        uint16_t flags;
        uint16_t link;
        uint16_t reserved;
        uint32_t fg;
        uint32_t bg;
    };
    static_assert(sizeof(Run) == 16);
    std::string _scratch;   // reused by push()
    std::vector<Run> _runs; // likewise
};

} // namespace velmor::terminal
