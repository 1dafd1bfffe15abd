// SGR (CSI ... m): the graphic rendition that printed characters take.
#include "terminal/control_decoder.h"

namespace velmor::terminal {

void applySgr(const CsiParams& p, Style& s) {
    if (p.size() == 0) {
        s = Style{Color(), Color(), 0, s.link};
        return;
    }
    // Reads an extended colour (38/48/58) starting at top-level parameter i; returns the
    // number of extra top-level parameters it used.
    auto extended = [&](int i, Color& out) -> int {
        if (p.subCount(i) > 0) {
            const int kind = p.sub(i, 1, -1);
            if (kind == 5) {
                const int idx = p.sub(i, 2, -1);
                if (idx >= 0 && idx < 256)
                    out = Color::indexed(uint8_t(idx));
            } else if (kind == 2) {
                const int first = p.subCount(i) >= 5 ? 3 : 2; // optional colour-space id
                const int r = p.sub(i, first, 0), g = p.sub(i, first + 1, 0), b = p.sub(i, first + 2, 0);
                if (r < 256 && g < 256 && b < 256)
                    out = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
            }
            return 0;
        }
        const int kind = p.get(i + 1, -1);
        if (kind == 5) {
            const int idx = p.get(i + 2, -1);
            if (idx >= 0 && idx < 256)
                out = Color::indexed(uint8_t(idx));
            return 2;
        }
        if (kind == 2) {
            const int r = p.get(i + 2, 0), g = p.get(i + 3, 0), b = p.get(i + 4, 0);
            if (r < 256 && g < 256 && b < 256)
                out = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
            return 4;
        }
        return 1;
    };
    for (int i = 0; i < p.size(); ++i) {
        const int v = p.get(i, 0);
        switch (v) {
        case 0:
            s = Style{Color(), Color(), 0, s.link};
            break;
        case 1:
            s.flags |= attr::Bold;
            break;
        case 2:
            s.flags |= attr::Dim;
            break;
        case 3:
            s.flags |= attr::Italic;
            break;
        case 4: {
            const int style = p.subCount(i) > 0 ? p.sub(i, 1, 1) : 1;
            s.setUnderline(style <= 5 ? UnderlineStyle(style) : UnderlineStyle::Single);
            break;
        }
        case 5:
        case 6:
            s.flags |= attr::Blink;
            break;
        case 7:
            s.flags |= attr::Inverse;
            break;
        case 8:
            s.flags |= attr::Invisible;
            break;
        case 9:
            s.flags |= attr::Strike;
            break;
        case 21:
            s.setUnderline(UnderlineStyle::Double);
            break;
        case 22:
            s.flags &= uint16_t(~(attr::Bold | attr::Dim));
            break;
        case 23:
            s.flags &= uint16_t(~attr::Italic);
            break;
        case 24:
            s.setUnderline(UnderlineStyle::None);
            break;
        case 25:
            s.flags &= uint16_t(~attr::Blink);
            break;
        case 27:
            s.flags &= uint16_t(~attr::Inverse);
            break;
        case 28:
            s.flags &= uint16_t(~attr::Invisible);
            break;
        case 29:
            s.flags &= uint16_t(~attr::Strike);
            break;
        case 38:
            i += extended(i, s.fg);
            break;
        case 39:
            s.fg = Color();
            break;
        case 48:
            i += extended(i, s.bg);
            break;
        case 49:
            s.bg = Color();
            break;
        case 53:
            s.flags |= attr::Overline;
            break;
        case 55:
            s.flags &= uint16_t(~attr::Overline);
            break;
        case 58: {
            Color ignored;
            i += extended(i, ignored); // underline colour: parsed so its values are not misread
            break;
        }
        default:
            if (v >= 30 && v <= 37)
                s.fg = Color::indexed(uint8_t(v - 30));
            else if (v >= 40 && v <= 47)
                s.bg = Color::indexed(uint8_t(v - 40));
            else if (v >= 90 && v <= 97)
                s.fg = Color::indexed(uint8_t(v - 90 + 8));
            else if (v >= 100 && v <= 107)
                s.bg = Color::indexed(uint8_t(v - 100 + 8));
            break;
        }
    }
}

} // namespace velmor::terminal
