#pragma once
// PaneTab: the content of one session tab — one terminal screen, or several laid out
// by nested splitters. A split puts the new pane beside (right/left) or under (down/
// up) an existing one; a splitter whose panes run the same way takes the new pane
// directly, so three panes side by side are one splitter, not two. Removing a pane
// gives its space to its neighbours and folds a splitter left with one child into
// its parent.
//
// The tab owns its panes' widgets while they are in it; removePane() hands the
// widget back (the caller closes and deletes it). The active pane is the one that
// last held the keyboard focus (or the one last added); the tab's title and status
// follow it.

#include "common/json.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QSplitter;

namespace velmor::ui {

class TerminalScreen;

class PaneTab : public QWidget {
    Q_OBJECT

public:
    enum class Direction { Left, Right, Up, Down };

    explicit PaneTab(QWidget* parent = nullptr);

    // Panes in reading order (the splitter tree, depth first).
    QList<TerminalScreen*> panes() const;
    int paneCount() const { return int(panes().size()); }
    bool contains(TerminalScreen* screen) const;
    TerminalScreen* activePane() const { return _active; }
    void setActivePane(TerminalScreen* screen);

    // Puts the first pane (or a whole tree built by the caller) into an empty tab.
    void setRoot(QWidget* root);
    QWidget* root() const { return _root; }
    // Places `added` beside `beside` in the direction given.
    void split(TerminalScreen* beside, TerminalScreen* added, Direction direction);
    // Takes a pane out; its neighbours get its space. The widget is unparented.
    void removePane(TerminalScreen* screen);
    // The pane next to `from` in a direction (by where the panes are on screen), or
    // nullptr when there is none that way.
    TerminalScreen* neighbour(TerminalScreen* from, Direction direction) const;

    // The splitter tree as JSON: {"host": id} for a pane ({"host": id, "active": true}
    // for the active pane of a split), {"split": "right"|"down", "sizes": [...],
    // "panes": [...]} for a splitter. Host ids only.
    Json tree() const;

    // A new splitter styled for panes.
    static QSplitter* makeSplitter(Qt::Orientation orientation);

signals:
    // The active pane changed, or panes were added or removed.
    void panesChanged();
    // A divider was dragged.
    void resized();

private:
    void replace(QWidget* old, QWidget* replacement);
    void watchSplitter(QSplitter* splitter);

    QWidget* _root = nullptr;
    QPointer<TerminalScreen> _active;
};

} // namespace velmor::ui
