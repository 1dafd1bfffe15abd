// The panes of a workspace's session tabs: making a terminal screen for a pane (its
// number among the panes on the same host, its title, the marks it puts on a
// background tab), splitting the active pane, moving the focus between panes, and
// taking out a pane that closed (its tab too when it was the last; a pane closed on
// its own is remembered for Ctrl+Shift+T, see workspace_restore.cpp). Part of
// Workspace (workspace.h); the tabs themselves are in workspace.cpp.
#include "ui/terminal/terminal_view.h"
#include "ui/workspace/workspace.h"

#include <QSet>

namespace velmor::ui {

TerminalScreen* Workspace::_makeScreen(const Host& host) {
    TerminalScreen::Options options =
        _options.screenOptions ? _options.screenOptions() : TerminalScreen::Options{};
    auto* screen = new TerminalScreen(_scope, host, std::move(options));
    // The lowest number no open pane on this host has: 1 (no suffix), then 2, 3...
    QSet<int> used;
    for (auto it = _ordinals.cbegin(); it != _ordinals.cend(); ++it)
        if (it.key()->host().id == host.id)
            used.insert(it.value());
    int ordinal = 1;
    while (used.contains(ordinal))
        ++ordinal;
    _ordinals.insert(screen, ordinal);

    connect(screen, &TerminalScreen::closed, this, [this, screen] { _paneClosed(screen); });
    connect(screen, &TerminalScreen::stateChanged, this, [this, screen] {
        const int index = indexOf(screen);
        if (index > 0)
            _refreshTab(index);
    });
    // Output and bells mark background tabs only; the tab shown is being read.
    const auto mark = [this, screen](bool bell) {
        const int index = indexOf(screen);
        if (index < 1 || index == currentIndex())
            return;
        Entry& entry = _tabs[index - 1];
        bool& flag = bell ? entry.bell : entry.unread;
        if (flag)
            return;
        flag = true;
        _refreshTab(index);
    };
    connect(screen, &TerminalScreen::outputArrived, this, [mark] { mark(false); });
    connect(screen->view(), &TerminalView::bell, this, [mark] { mark(true); });
    connect(screen->view(), &TerminalView::titleChanged, this, [this, screen](const QString& title) {
        _titles.insert(screen, title);
        const int index = indexOf(screen);
        if (index > 0)
            _refreshTab(index);
    });
    return screen;
}

TerminalScreen* Workspace::split(Direction direction, const std::optional<Host>& host) {
    const int index = currentIndex();
    PaneTab* page = tab(index);
    TerminalScreen* at = page ? page->activePane() : nullptr;
    if (!at)
        return nullptr;
    const Host& current = at->host();
    const Host chosen = host ? *host : *_hostById(current.id, {{current.id, current}});
    TerminalScreen* screen = _makeScreen(chosen);
    page->split(at, screen, direction);
    screen->start();
    screen->view()->setFocus(Qt::ShortcutFocusReason);
    _refreshTab(index);
    _layoutChanged();
    emit sessionsChanged();
    return screen;
}

void Workspace::closeActivePane() {
    if (FileBrowserScreen* files = filesTab(currentIndex()))
        files->goBack();
    else if (TerminalScreen* active = _activeScreen())
        active->goBack();
}

bool Workspace::focusPane(Direction direction) {
    PaneTab* page = tab(currentIndex());
    if (!page || page->paneCount() < 2 || !page->activePane())
        return false;
    TerminalScreen* next = page->neighbour(page->activePane(), direction);
    if (!next)
        return false;
    page->setActivePane(next);
    next->view()->setFocus(Qt::ShortcutFocusReason);
    return true;
}

void Workspace::_paneClosed(TerminalScreen* screen) {
    _ordinals.remove(screen);
    _titles.remove(screen);
    const int index = indexOf(screen);
    if (index < 1) {
        screen->deleteLater();
        return;
    }
    PaneTab* page = _tabs[index - 1].page;
    // A pane closed on its own (its back button, a cancelled prompt) can be reopened
    // like a tab; a whole tab was remembered before its panes closed.
    if (!_closingAll && !_closingTab) {
        if (page->paneCount() == 1) {
            _remember(page);
        } else {
            ClosedTab closed;
            closed.tree = Json{{"host", screen->host().id.toStdString()}};
            closed.hosts.insert(screen->host().id, screen->host());
            _closed.push_back(std::move(closed));
        }
    }
    page->removePane(screen);
    screen->deleteLater();
    if (page->paneCount() == 0) {
        _removeTab(index);
    } else if (index == currentIndex() && page->activePane()) {
        page->activePane()->view()->setFocus(Qt::OtherFocusReason);
    }
    _layoutChanged();
    emit sessionsChanged();
}

} // namespace velmor::ui
