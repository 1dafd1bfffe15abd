#pragma once
// WorkspaceTabBar: the row of tabs at the top of the window. The first tab is the
// vault's: it has no close button, cannot be dragged, and nothing can be dragged in
// front of it. Every other tab is one session tab and shows its host's avatar
// (accent colour and letter), a title, a marker for output (a dot) or a bell (a bell
// glyph) that arrived while it was in the background, a status dot and a close button.
// A tab with a glyph (a files tab) shows it in its avatar in place of the letter.
//
// The bar draws every tab itself; it holds no child widgets. A press selects a tab, a
// drag moves it (tabMoved reports every step), a middle click or the close button asks
// for it to close, a right click asks for its menu. The bar changes nothing but the
// selection and the order by itself: closing is the owner's call.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

namespace velmor::ui {

class WorkspaceTabBar : public QWidget {
    Q_OBJECT

public:
    struct Look {
        QString title;
        QString letter;   // the avatar's letter; empty for the vault tab
        QString glyph;    // an icon drawn in the avatar in place of the letter
        QColor accent;    // the avatar's colour
        QColor status;    // the status dot; invalid for none
        QString tooltip;
        bool unread = false;
        bool bell = false;
        bool vault = false; // the fixed first tab
    };

    // The glyph of a files tab (a folder).
    static inline const QString kFilesGlyph = QStringLiteral("\ue2c7");

    explicit WorkspaceTabBar(QWidget* parent = nullptr);

    int count() const { return int(_tabs.size()); }
    int addTab(const Look& look);
    void removeTab(int index);
    // Moves a session tab; the vault tab stays first whatever is asked.
    void moveTab(int from, int to);
    void setLook(int index, const Look& look);
    const Look& look(int index) const { return _tabs.at(index); }

    int currentIndex() const { return _current; }
    void setCurrentIndex(int index);

    // Where a tab and its close button are drawn (widget coordinates).
    QRect tabRect(int index) const;
    QRect closeRect(int index) const;
    int tabAt(const QPoint& pos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void currentChanged(int index);
    void closeRequested(int index);
    void tabMoved(int from, int to);
    void menuRequested(int index, const QPoint& globalPos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int tabWidth(int index) const;

    QList<Look> _tabs;
    int _current = -1;
    int _hover = -1;
    // A press on a tab: which, where, and whether it became a drag.
    int _pressed = -1;
    bool _pressedClose = false;
    QPoint _pressPos;
    bool _dragging = false;
    int _dragOffset = 0; // the mouse's x minus the dragged tab's left edge
    int _dragX = 0;      // the dragged tab's left edge while it follows the mouse
};

} // namespace velmor::ui
