#pragma once
// The unit of the screen grid: one character cell with its colours and attributes.
//
// A cell is 16 bytes so a 200x50 screen stays in the CPU caches and a run of printable
// ASCII is a tight loop of stores. Wide characters occupy two cells: the first carries
// the character and WideLead, the second is a WideTrail placeholder with ch == 0.
// Combining marks are kept beside the row (Row::combining) and flagged with
// HasCombining on the base cell, because they are rare and would double the cell size.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmor::terminal {

// A colour as the application asked for it: the terminal default, an index into the
// 256-colour table, or a 24-bit RGB value. The view maps it to pixels.
class Color {
public:
    enum class Kind : uint8_t { Default = 0, Indexed = 1, Rgb = 2 };

    constexpr Color() = default;
    static constexpr Color indexed(uint8_t index) { return Color(0x01000000u | index); }
    static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
        return Color(0x02000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b);
    }
    static constexpr Color fromBits(uint32_t bits) { return Color(bits); }

    constexpr Kind kind() const { return Kind(_bits >> 24); }
    constexpr bool isDefault() const { return _bits == 0; }
    constexpr uint8_t index() const { return uint8_t(_bits); }
    constexpr uint32_t rgbValue() const { return _bits & 0xFFFFFFu; }
    constexpr uint32_t bits() const { return _bits; }
    constexpr bool operator==(const Color&) const = default;

private:
    constexpr explicit Color(uint32_t bits) : _bits(bits) {}
    uint32_t _bits = 0;
};

// Attribute bits of a cell.
namespace attr {
constexpr uint16_t Bold = 1u << 0;
constexpr uint16_t Dim = 1u << 1;
constexpr uint16_t Italic = 1u << 2;
constexpr uint16_t Blink = 1u << 3;
constexpr uint16_t Inverse = 1u << 4;
constexpr uint16_t Invisible = 1u << 5;
constexpr uint16_t Strike = 1u << 6;
constexpr uint16_t Overline = 1u << 7;
// Underline style in bits 8..10 (see UnderlineStyle).
constexpr uint16_t UnderlineShift = 8;
constexpr uint16_t UnderlineMask = 7u << UnderlineShift;
// Layout bits, not style: never copied from the pen.
constexpr uint16_t WideLead = 1u << 11;
constexpr uint16_t WideTrail = 1u << 12;
constexpr uint16_t HasCombining = 1u << 13;
constexpr uint16_t LayoutMask = WideLead | WideTrail | HasCombining;
} // namespace attr

enum class UnderlineStyle : uint8_t { None = 0, Single = 1, Double = 2, Curly = 3, Dotted = 4, Dashed = 5 };

// The graphic rendition that printed characters take: what SGR changes.
struct Style {
    Color fg;
    Color bg;
    uint16_t flags = 0; // attr bits, never layout bits
    uint16_t link = 0;  // hyperlink id (0 = none), see TerminalModel::hyperlink
    bool operator==(const Style&) const = default;

    UnderlineStyle underline() const {
        return UnderlineStyle((flags & attr::UnderlineMask) >> attr::UnderlineShift);
    }
    void setUnderline(UnderlineStyle s) {
        flags = uint16_t((flags & ~attr::UnderlineMask) | (uint16_t(s) << attr::UnderlineShift));
    }
};

struct Cell {
    char32_t ch = 0; // 0: blank (never written, erased, or the right half of a wide character)
    Color fg;
    Color bg;
    uint16_t flags = 0;
    uint16_t link = 0;

    Style style() const { return {fg, bg, uint16_t(flags & ~attr::LayoutMask), link}; }
    bool sameStyle(const Cell& o) const {
        return fg == o.fg && bg == o.bg && link == o.link && ((flags ^ o.flags) & ~attr::LayoutMask) == 0;
    }
    bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 16, "Cell must stay 16 bytes");

inline Cell blankCell(const Style& s) {
    return Cell{0, s.fg, s.bg, 0, 0};
}

// One row of the grid. `wrapped` marks a row whose text continues on the next row
// because autowrap moved the cursor on (used for reflow, selection and search).
struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;
    // Combining marks of cells flagged HasCombining: column and the marks in order.
    std::vector<std::pair<uint16_t, std::u32string>> combining;

    const std::u32string* marksAt(int col) const {
        for (const auto& [c, marks] : combining)
            if (c == col)
                return &marks;
        return nullptr;
    }
    void clearMarksFrom(int from, int to); // drop marks of columns in [from, to)
};

} // namespace velmor::terminal
