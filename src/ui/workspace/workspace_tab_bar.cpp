/*
 * Lays out, paints and handles the mouse for a row of tabs kept in one list. Nothing is cached:
 * tabRect recomputes each position from the widget's width and the tab count, and both painting
 * and hit testing go through it, so they agree. A left press records the tab and the grab point,
 * moves turn that into a drag that reorders the list as it goes, and the release clears it all and
 * may ask for a close. Painting goes by Look::vault while geometry and mouse handling go by index
 * 0, so the vault's look has to be added first.
 */
#include "ui/workspace/workspace_tab_bar.h"

#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace velmor::ui {

namespace {

constexpr int kHeight = 40;
constexpr int kMargin = 8;
constexpr int kGap = 4;
constexpr int kVaultWidth = 104;
constexpr int kMinTab = 96;
constexpr int kMaxTab = 220;
constexpr int kAvatar = 18;
constexpr int kClose = 18;
constexpr int kDragThreshold = 6;

} // namespace

WorkspaceTabBar::WorkspaceTabBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("workspaceTabBar"));
    setFixedHeight(kHeight);
    // Without tracking, move events arrive only while a button is held, and the hover highlight
    // would not follow the mouse.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize WorkspaceTabBar::sizeHint() const {
    // Asks for full width for each session tab: with the vault and three sessions, 16 + 104 + 3 *
    // 224 = 792 pixels.
    return {kMargin * 2 + kVaultWidth + (count() - 1) * (kMaxTab + kGap), kHeight};
}

QSize WorkspaceTabBar::minimumSizeHint() const {
    // Counts the vault tab only, so adding sessions does not stop the bar from being narrowed.
    return {kVaultWidth + 2 * kMargin, kHeight};
}

int WorkspaceTabBar::addTab(const Look& look) {
    _tabs.append(look);
    // The first tab becomes current without currentChanged being emitted.
    if (_current < 0)
        _current = 0;
    update();
    updateGeometry();
    return count() - 1;
}

void WorkspaceTabBar::removeTab(int index) {
    if (index < 0 || index >= count())
        return;
    _tabs.removeAt(index);
    // A removal shifts the indices after it, so a press, drag or hover in progress could point at
    // another tab; all three are dropped.
    _dragging = false;
    _pressed = -1;
    _hover = -1;
    // Keeps the same tab selected when an earlier one goes. If the current tab itself goes, its
    // right neighbour takes over the index, or the new last tab when there is none; removing the
    // only tab gives -1. No signal reports any of this.
    if (_current >= count())
        _current = count() - 1;
    else if (_current > index)
        --_current;
    update();
    updateGeometry();
}

void WorkspaceTabBar::moveTab(int from, int to) {
    if (from <= 0 || from >= count())
        return;
    // from is at least 1 here, so count() is at least 2 and the clamp's bounds are in order.
    to = std::clamp(to, 1, count() - 1);
    if (from == to)
        return;
    const int current = _current;
    _tabs.move(from, to);
    // The selection follows its tab, not its index. With current 3, moving 2 to 4 makes it 2, and
    // moving 4 to 2 makes it 4.
    if (current == from)
        _current = to;
    else if (from < current && current <= to)
        --_current;
    else if (to <= current && current < from)
        ++_current;
    update();
    emit tabMoved(from, to);
}

void WorkspaceTabBar::setLook(int index, const Look& look) {
    if (index < 0 || index >= count())
        return;
    _tabs[index] = look;
    // Tab widths do not depend on the look, so a repaint is enough and the layout is left alone.
    update();
}

void WorkspaceTabBar::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == _current)
        return;
    _current = index;
    update();
    emit currentChanged(index);
}

int WorkspaceTabBar::tabWidth(int index) const {
    if (index == 0)
        return kVaultWidth;
    const int sessions = count() - 1;
    // The sessions share what the vault, margins and gaps leave. At width 800, five sessions get
    // (800 - 16 - 104 - 20) / 5 = 132 each; eight would get 81, are held at 96 and run past the
    // right edge.
    const int available = width() - 2 * kMargin - kVaultWidth - sessions * kGap;
    return std::clamp(sessions > 0 ? available / sessions : kMaxTab, kMinTab, kMaxTab);
}

QRect WorkspaceTabBar::tabRect(int index) const {
    if (index < 0 || index >= count())
        return {};
    int x = kMargin;
    for (int i = 0; i < index; ++i)
        x += tabWidth(i) + kGap;
    return {x, 5, tabWidth(index), kHeight - 5};
}

QRect WorkspaceTabBar::closeRect(int index) const {
    if (index <= 0 || index >= count())
        return {};
    const QRect r = tabRect(index);
    return {r.right() - 6 - kClose, r.center().y() - kClose / 2, kClose, kClose};
}

int WorkspaceTabBar::tabAt(const QPoint& pos) const {
    // The gaps between tabs belong to no tab, so a press there gives -1 and is ignored.
    for (int i = 0; i < count(); ++i)
        if (tabRect(i).contains(pos))
            return i;
    return -1;
}

void WorkspaceTabBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), colors::background);
    p.fillRect(QRect(0, height() - 1, width(), 1), colors::border);

    const auto drawTab = [&](int i, QRect r) {
        const Look& t = _tabs.at(i);
        const bool current = i == _current;
        QPainterPath shape;
        // The shape reaches 8 pixels below the tab so that the clip cuts off its rounded lower
        // corners.
        shape.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, 8), 9, 9);
        p.save();
        // The current tab's clip includes the bottom pixel row and so covers the border line drawn
        // there; the other tabs stop one row above it.
        p.setClipRect(QRect(r.left() - 1, r.top() - 1, r.width() + 2, r.height() + (current ? 1 : 0)));
        if (current) {
            p.fillPath(shape, colors::surface);
            p.strokePath(shape, QPen(colors::border, 1));
        } else if (i == _hover) {
            p.fillPath(shape, withOpacity(colors::surface, 0.6));
        }
        p.restore();

        int x = r.left() + 10;
        const int cy = r.center().y();
        if (t.vault) {
            p.drawPixmap(x, cy - 9, iconPixmap(icons::shield, 18, current ? colors::primary : colors::muted,
                                               devicePixelRatioF()));
            x += 26;
        } else {
            const QRectF avatar(x, cy - kAvatar / 2.0, kAvatar, kAvatar);
            QLinearGradient gradient(avatar.topLeft(), avatar.bottomRight());
            gradient.setColorAt(0, t.accent);
            gradient.setColorAt(1, withOpacity(t.accent, 0.55));
            QPainterPath a;
            a.addRoundedRect(avatar, 5, 5);
            p.fillPath(a, gradient);
            if (!t.glyph.isEmpty()) {
                constexpr int kGlyph = 13;
                p.drawPixmap(QPointF(avatar.center().x() - kGlyph / 2.0, avatar.center().y() - kGlyph / 2.0),
                             iconPixmap(t.glyph, kGlyph, Qt::white, devicePixelRatioF()));
            } else {
                p.setPen(Qt::white);
                p.setFont(uiFont(10.5, QFont::Bold));
                p.drawText(avatar, Qt::AlignCenter, t.letter);
            }
            x += kAvatar + 8;
        }

        // Right end, from the edge inwards: close button, status dot, marker.
        int right = r.right() - 8;
        if (!t.vault) {
            // The same place closeRect gives, r.right() - 24, but taken from r, because a dragged
            // tab is drawn away from its tabRect.
            const QRect close = QRect(right + 2 - kClose, cy - kClose / 2, kClose, kClose);
            const bool hot = i == _hover || current;
            p.drawPixmap(close.left() + 2, close.top() + 2,
                         iconPixmap(icons::close, 14, hot ? colors::onSurface : colors::muted,
                                    devicePixelRatioF()));
            right = close.left() - 4;
            if (t.status.isValid()) {
                p.setPen(Qt::NoPen);
                p.setBrush(t.status);
                p.drawEllipse(QPointF(right - 3.5, cy), 3.5, 3.5);
                right -= 7 + 6;
            }
            if (t.bell) {
                p.drawPixmap(right - 14, cy - 7, iconPixmap(icons::notifications, 14, colors::amber,
                                                            devicePixelRatioF()));
                right -= 14 + 4;
            } else if (t.unread) {
                p.setPen(Qt::NoPen);
                p.setBrush(colors::primary);
                p.drawEllipse(QPointF(right - 3, cy), 3, 3);
                right -= 6 + 6;
            }
        }
        const QFont font = uiFont(12.5, current ? QFont::DemiBold : QFont::Medium);
        p.setFont(font);
        p.setPen(current ? colors::onSurface : (t.unread || t.bell ? colors::onSurface : colors::muted));
        // A 96 pixel tab with a status dot and a bell has no room for its title: the text starts
        // at 36 and right has also come down to 36. The max keeps the width from going negative.
        const QRect text(x, r.top(), std::max(0, right - x), r.height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(font).elidedText(t.title, Qt::ElideRight, text.width()));
    };

    for (int i = 0; i < count(); ++i) {
        if (_dragging && i == _pressed)
            continue;
        drawTab(i, tabRect(i));
    }
    // Drawn last so that it lies over its neighbours; its own slot stays empty meanwhile.
    if (_dragging && _pressed > 0 && _pressed < count()) {
        QRect r = tabRect(_pressed);
        r.moveLeft(_dragX);
        drawTab(_pressed, r);
    }
}

void WorkspaceTabBar::mousePressEvent(QMouseEvent* event) {
    const int i = tabAt(event->position().toPoint());
    if (i < 0)
        return;
    if (event->button() == Qt::LeftButton) {
        _pressed = i;
        _pressPos = event->position().toPoint();
        _pressedClose = closeRect(i).contains(_pressPos);
        _dragOffset = _pressPos.x() - tabRect(i).left();
        // Comes after the press is recorded, since slots of currentChanged can run inside this
        // call and may remove tabs, which resets _pressed. A press on the close button does not
        // select.
        if (!_pressedClose)
            setCurrentIndex(i);
    } else if (event->button() == Qt::MiddleButton) {
        _pressed = i;
    }
}

void WorkspaceTabBar::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int hover = tabAt(pos);
    if (hover != _hover) {
        _hover = hover;
        update();
    }
    // Excludes the vault (0), no press (-1), and a press that began on a close button.
    if (!(event->buttons() & Qt::LeftButton) || _pressed <= 0 || _pressedClose)
        return;
    // Small jitters during a click stay below the threshold; once a drag has begun, moving back
    // does not end it.
    if (!_dragging && (pos - _pressPos).manhattanLength() < kDragThreshold)
        return;
    _dragging = true;
    const int firstLeft = tabRect(1).left();
    const int lastLeft = tabRect(count() - 1).left();
    _dragX = std::clamp(pos.x() - _dragOffset, firstLeft, lastLeft);
    // The tab takes the place of whichever tab its centre is over.
    const int centre = _dragX + tabWidth(_pressed) / 2;
    int target = _pressed;
    for (int i = 1; i < count(); ++i) {
        const QRect r = tabRect(i);
        // Each tab also owns the gap to its right, so no centre falls between two. With 220 pixel
        // tabs, the first session takes 116 to 339 and the next starts at 340.
        if (centre >= r.left() && centre <= r.right() + kGap) {
            target = i;
            break;
        }
    }
    if (target != _pressed) {
        const int from = _pressed;
        // Set before moveTab, whose tabMoved may run owner code; assigning afterwards would
        // overwrite the -1 left by a removeTab made there.
        _pressed = target;
        moveTab(from, target);
    }
    update();
}

void WorkspaceTabBar::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int i = tabAt(pos);
    const int pressed = _pressed;
    const bool wasClose = _pressedClose;
    const bool dragged = _dragging;
    // Cleared before closeRequested goes out, so a slot that removes the tab at once finds no
    // press pending. The copies above decide what the release means.
    _pressed = -1;
    _pressedClose = false;
    _dragging = false;
    update();
    if (dragged)
        return;
    // Press and release must hit the same tab, and for the left button both must hit its close
    // button; sliding off cancels the close.
    if (event->button() == Qt::MiddleButton && i > 0 && i == pressed)
        emit closeRequested(i);
    else if (event->button() == Qt::LeftButton && wasClose && i == pressed && closeRect(i).contains(pos))
        emit closeRequested(i);
}

void WorkspaceTabBar::contextMenuEvent(QContextMenuEvent* event) {
    const int i = tabAt(event->pos());
    if (i > 0)
        emit menuRequested(i, event->globalPos());
}

void WorkspaceTabBar::leaveEvent(QEvent*) {
    // No move event follows once the mouse is outside, so the highlight has to be removed here.
    _hover = -1;
    update();
}

} // namespace velmor::ui
