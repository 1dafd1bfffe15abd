#include "ui/terminal/box_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmor::ui {

namespace {

// The arms of a box-drawing character, drawn as lines from the cell's centre.
// Arms: up, right, down, left; 1 light, 2 heavy, 3 double.
struct Arms {
    uint8_t up, right, down, left;
};

bool boxArms(char32_t c, Arms& a) {
    switch (c) {
    case 0x2500:
        a = {0, 1, 0, 1};
        return true;
    case 0x2501:
        a = {0, 2, 0, 2};
        return true;
    case 0x2502:
        a = {1, 0, 1, 0};
        return true;
    case 0x2503:
        a = {2, 0, 2, 0};
        return true;
    case 0x250C:
    case 0x256D:
        a = {0, 1, 1, 0};
        return true;
    case 0x250F:
        a = {0, 2, 2, 0};
        return true;
    case 0x2510:
    case 0x256E:
        a = {0, 0, 1, 1};
        return true;
    case 0x2513:
        a = {0, 0, 2, 2};
        return true;
    case 0x2514:
    case 0x2570:
        a = {1, 1, 0, 0};
        return true;
    case 0x2517:
        a = {2, 2, 0, 0};
        return true;
    case 0x2518:
    case 0x256F:
        a = {1, 0, 0, 1};
        return true;
    case 0x251B:
        a = {2, 0, 0, 2};
        return true;
    case 0x251C:
        a = {1, 1, 1, 0};
        return true;
    case 0x2523:
        a = {2, 2, 2, 0};
        return true;
    case 0x2524:
        a = {1, 0, 1, 1};
        return true;
    case 0x252B:
        a = {2, 0, 2, 2};
        return true;
    case 0x252C:
        a = {0, 1, 1, 1};
        return true;
    case 0x2533:
        a = {0, 2, 2, 2};
        return true;
    case 0x2534:
        a = {1, 1, 0, 1};
        return true;
    case 0x253B:
        a = {2, 2, 0, 2};
        return true;
    case 0x253C:
        a = {1, 1, 1, 1};
        return true;
    case 0x254B:
        a = {2, 2, 2, 2};
        return true;
    case 0x2550:
        a = {0, 3, 0, 3};
        return true;
    case 0x2551:
        a = {3, 0, 3, 0};
        return true;
    case 0x2554:
        a = {0, 3, 3, 0};
        return true;
    case 0x2557:
        a = {0, 0, 3, 3};
        return true;
    case 0x255A:
        a = {3, 3, 0, 0};
        return true;
    case 0x255D:
        a = {3, 0, 0, 3};
        return true;
    case 0x2560:
        a = {3, 3, 3, 0};
        return true;
    case 0x2563:
        a = {3, 0, 3, 3};
        return true;
    case 0x2566:
        a = {0, 3, 3, 3};
        return true;
    case 0x2569:
        a = {3, 3, 0, 3};
        return true;
    case 0x256C:
        a = {3, 3, 3, 3};
        return true;
    default:
        return false;
    }
}

} // namespace

bool drawBoxOrBlock(QPainter& p, char32_t c, const QRectF& r, const QColor& fg) {
    if (c >= 0x2580 && c <= 0x2593) {
        QRectF f;
        switch (c) {
        case 0x2588:
            f = r;
            break;
        case 0x2580:
            f = QRectF(r.left(), r.top(), r.width(), r.height() / 2);
            break;
        case 0x2584:
            f = QRectF(r.left(), r.center().y(), r.width(), r.height() / 2);
            break;
        case 0x258C:
            f = QRectF(r.left(), r.top(), r.width() / 2, r.height());
            break;
        case 0x2590:
            f = QRectF(r.center().x(), r.top(), r.width() / 2, r.height());
            break;
        case 0x2591:
        case 0x2592:
        case 0x2593: {
            QColor shade = fg;
            shade.setAlphaF(0.25f * float(c - 0x2590));
            p.fillRect(r, shade);
            return true;
        }
        default:
            return false;
        }
        p.fillRect(f, fg);
        return true;
    }
    Arms a;
    if (!boxArms(c, a))
        return false;
    const qreal light = std::max<qreal>(1.0, std::round(r.width() / 8));
    const qreal cx = std::round(r.center().x() - light / 2), cy = std::round(r.center().y() - light / 2);
    auto arm = [&](int kind, bool vertical, bool towardsStart) {
        if (!kind)
            return;
        const qreal w = kind == 2 ? light * 2 : light;
        auto line = [&](qreal offset) {
            if (vertical) {
                const qreal x = cx + offset - (w - light) / 2;
                if (towardsStart)
                    p.fillRect(QRectF(x, r.top(), w, cy + light - r.top()), fg);
                else
                    p.fillRect(QRectF(x, cy, w, r.bottom() - cy), fg);
            } else {
                const qreal y = cy + offset - (w - light) / 2;
                if (towardsStart)
                    p.fillRect(QRectF(r.left(), y, cx + light - r.left(), w), fg);
                else
                    p.fillRect(QRectF(cx, y, r.right() - cx, w), fg);
            }
        };
        if (kind == 3) {
            line(-light);
            line(light);
        } else {
            line(0);
        }
    };
    arm(a.up, true, true);
    arm(a.down, true, false);
    arm(a.left, false, true);
    arm(a.right, false, false);
    return true;
}

} // namespace velmor::ui
