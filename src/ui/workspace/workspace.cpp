// The tabs of the workspace: the bar and the pages, what each tab shows (title,
// avatar, status, unread and bell marks), opening, duplicating, reconnecting and
// closing tabs, the tab menu and the window's keys. Panes within a session tab are in
// workspace_panes.cpp; closed and remembered tabs in workspace_restore.cpp.
#include "ui/workspace/workspace.h"

#include "controller/app_controller.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/vault_screen.h"
#include "ui/terminal/terminal_view.h"
#include "ui/theme/theme.h"
#include "ui/workspace/workspace_tab_bar.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

namespace velmor::ui {

namespace {

std::optional<PaneTab::Direction> arrowDirection(int key) {
    switch (key) {
    case Qt::Key_Left:
        return PaneTab::Direction::Left;
    case Qt::Key_Right:
        return PaneTab::Direction::Right;
    case Qt::Key_Up:
        return PaneTab::Direction::Up;
    case Qt::Key_Down:
        return PaneTab::Direction::Down;
    default:
        return std::nullopt;
    }
}

} // namespace

Workspace::Workspace(AppScope& scope, ScreenStack* vault, Options options, QWidget* parent)
    : QWidget(parent), _scope(scope), _options(std::move(options)), _vault(vault) {
    setObjectName(QStringLiteral("workspace"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _bar = new WorkspaceTabBar(this);
    column->addWidget(_bar);
    _pages = new QStackedWidget(this);
    _pages->setObjectName(QStringLiteral("workspacePages"));
    column->addWidget(_pages, 1);
    _pages->addWidget(vault);

    WorkspaceTabBar::Look look;
    look.title = QStringLiteral("Vault");
    look.tooltip = QStringLiteral("Vault");
    look.vault = true;
    _bar->addTab(look);

    connect(_bar, &WorkspaceTabBar::currentChanged, this, &Workspace::_onCurrentChanged);
    connect(_bar, &WorkspaceTabBar::closeRequested, this, [this](int index) { closeTab(index); });
    connect(_bar, &WorkspaceTabBar::tabMoved, this, [this](int from, int to) {
        const Entry moved = _tabs[from - 1];
        _tabs.erase(_tabs.begin() + (from - 1));
        _tabs.insert(_tabs.begin() + (to - 1), moved);
        _layoutChanged();
        emit sessionsChanged();
    });
    connect(_bar, &WorkspaceTabBar::menuRequested, this, [this](int index, const QPoint& at) {
        if (QMenu* menu = buildTabMenu(index))
            menu->popup(at);
    });

    _saveTimer.setSingleShot(true);
    _saveTimer.setInterval(300);
    connect(&_saveTimer, &QTimer::timeout, this, [this] {
        if (_scope.controller.isUnlocked())
            _scope.controller.saveWorkspace(layout());
    });

    qApp->installEventFilter(this);
}

Workspace::~Workspace() {
    qApp->removeEventFilter(this);
    // The screens go first, while this object is whole: nothing they emit on the way
    // out may reach it.
    for (TerminalScreen* screen : sessions()) {
        disconnect(screen, nullptr, this, nullptr);
        disconnect(screen->view(), nullptr, this, nullptr);
    }
    for (Entry& entry : _tabs) {
        if (entry.files)
            disconnect(entry.files, nullptr, this, nullptr);
        delete entry.widget();
    }
    _tabs.clear();
}

// ---- Tabs ------------------------------------------------------------------------

int Workspace::currentIndex() const {
    return _bar->currentIndex();
}

void Workspace::setCurrentIndex(int index) {
    if (index < 0 || index >= count())
        return;
    if (index == _bar->currentIndex())
        _onCurrentChanged(index);
    else
        _bar->setCurrentIndex(index);
}

PaneTab* Workspace::tab(int index) const {
    if (index < 1 || index >= count())
        return nullptr;
    return _tabs[index - 1].page;
}

FileBrowserScreen* Workspace::filesTab(int index) const {
    if (index < 1 || index >= count())
        return nullptr;
    return _tabs[index - 1].files;
}

int Workspace::indexOf(TerminalScreen* screen) const {
    for (size_t i = 0; i < _tabs.size(); ++i)
        if (_tabs[i].page && _tabs[i].page->contains(screen))
            return int(i) + 1;
    return -1;
}

int Workspace::indexOf(FileBrowserScreen* screen) const {
    return screen ? _indexOfWidget(screen) : -1;
}

int Workspace::_indexOfWidget(const QWidget* widget) const {
    for (size_t i = 0; i < _tabs.size(); ++i)
        if (_tabs[i].widget() == widget)
            return int(i) + 1;
    return -1;
}

QString Workspace::paneTitle(TerminalScreen* screen) const {
    if (!screen)
        return {};
    const QString title = _titles.value(screen).trimmed();
    if (!title.isEmpty())
        return title;
    const int ordinal = _ordinals.value(screen, 1);
    return ordinal > 1 ? QStringLiteral("%1 (%2)").arg(screen->host().label).arg(ordinal) : screen->host().label;
}

QString Workspace::tabTitle(int index) const {
    if (index == 0)
        return QStringLiteral("Vault");
    if (FileBrowserScreen* files = filesTab(index))
        return QStringLiteral("Files — ") + files->host().label;
    PaneTab* page = tab(index);
    return page ? paneTitle(page->activePane()) : QString();
}

bool Workspace::tabUnread(int index) const {
    return index >= 1 && index < count() && _tabs[index - 1].unread;
}

bool Workspace::tabBell(int index) const {
    return index >= 1 && index < count() && _tabs[index - 1].bell;
}

QList<TerminalScreen*> Workspace::sessions() const {
    QList<TerminalScreen*> all;
    for (const Entry& entry : _tabs)
        if (entry.page)
            all += entry.page->panes();
    return all;
}

void Workspace::setTabsVisible(bool visible) {
    _bar->setVisible(visible);
}

void Workspace::_refreshTab(int index) {
    if (index < 1 || index >= count())
        return;
    const Entry& entry = _tabs[index - 1];
    PaneTab* page = entry.page;
    WorkspaceTabBar::Look look;
    if (FileBrowserScreen* files = entry.files) {
        const Host& host = files->host();
        look.title = tabTitle(index);
        look.letter = host.avatarLetter();
        look.glyph = WorkspaceTabBar::kFilesGlyph;
        look.accent = hostAccent(host.label);
        look.tooltip = look.title + QStringLiteral("\n") + host.endpoint();
    } else if (TerminalScreen* active = page ? page->activePane() : nullptr) {
        const Host& host = active->host();
        look.title = paneTitle(active);
        look.letter = host.avatarLetter();
        look.accent = hostAccent(host.label);
        look.status = TerminalScreen::statusColor(active->status());
        look.tooltip = look.title + QStringLiteral(" — ") + TerminalScreen::statusLabel(active->status()) +
                       QStringLiteral("\n") + host.endpoint();
    }
    look.unread = entry.unread;
    look.bell = entry.bell;
    _bar->setLook(index, look);
}

void Workspace::_refreshAll() {
    for (int i = 1; i < count(); ++i)
        _refreshTab(i);
}

void Workspace::_onCurrentChanged(int index) {
    if (index == 0) {
        _pages->setCurrentWidget(_vault);
        if (QWidget* top = _scope.stack.top())
            top->setFocus(Qt::TabFocusReason);
    } else if (FileBrowserScreen* files = filesTab(index)) {
        _pages->setCurrentWidget(files);
        files->list()->setFocus(Qt::TabFocusReason);
    } else if (PaneTab* page = tab(index)) {
        _pages->setCurrentWidget(page);
        Entry& entry = _tabs[index - 1];
        entry.unread = false;
        entry.bell = false;
        _refreshTab(index);
        if (TerminalScreen* active = page->activePane())
            active->view()->setFocus(Qt::TabFocusReason);
    }
    _layoutChanged();
}

// ---- Opening and closing tabs ----------------------------------------------------

PaneTab* Workspace::_addTab(QWidget* root, bool show, TerminalScreen* active) {
    auto* page = new PaneTab;
    page->setRoot(root);
    if (active)
        page->setActivePane(active);
    connect(page, &PaneTab::panesChanged, this, [this, page] {
        _refreshTab(_indexOfWidget(page));
        _layoutChanged();
    });
    connect(page, &PaneTab::resized, this, &Workspace::_layoutChanged);
    _addEntry(Entry{page}, show);
    // Background tabs connect too: a hidden screen keeps its session alive.
    for (TerminalScreen* screen : page->panes())
        screen->start();
    _layoutChanged();
    emit sessionsChanged();
    return page;
}

void Workspace::_addEntry(Entry entry, bool show) {
    _pages->addWidget(entry.widget());
    _tabs.push_back(entry);
    _bar->addTab(WorkspaceTabBar::Look{});
    const int index = count() - 1;
    _refreshTab(index);
    if (show)
        setCurrentIndex(index);
}

FileBrowserScreen* Workspace::openFiles(const Host& host) {
    FileBrowserScreen::Options options = _options.filesOptions ? _options.filesOptions() : FileBrowserScreen::Options{};
    auto* screen = new FileBrowserScreen(_scope, host, std::move(options));
    connect(screen, &FileBrowserScreen::closed, this, [this, screen] { _filesClosed(screen); });
    Entry entry;
    entry.files = screen;
    // Beside the tab it was opened from: the files of a session's host sit next to it.
    const int at = currentIndex();
    _addEntry(entry, false);
    const int index = count() - 1;
    if (at >= 1 && at + 1 < index)
        _bar->moveTab(index, at + 1); // reported through tabMoved, which reorders _tabs
    setCurrentIndex(_indexOfWidget(screen));
    emit sessionsChanged();
    return screen;
}

void Workspace::_filesClosed(FileBrowserScreen* screen) {
    const int index = _indexOfWidget(screen);
    if (index < 1)
        return;
    if (!_closingAll && !_closingTab)
        _rememberFiles(screen);
    disconnect(screen, nullptr, this, nullptr);
    _removeTab(index);
    emit sessionsChanged();
}

TerminalScreen* Workspace::openSession(const Host& host) {
    TerminalScreen* screen = _makeScreen(host);
    _addTab(screen, true);
    return screen;
}

std::optional<Host> Workspace::_hostById(const QString& id, const QHash<QString, Host>& known) const {
    // The vault's current version when it still has the host (edits since reach the
    // new session), else the one the closed tab was opened with.
    for (const Host& host : _scope.controller.hosts())
        if (host.id == id)
            return host;
    if (known.contains(id))
        return known.value(id);
    return std::nullopt;
}

TerminalScreen* Workspace::_activeScreen() const {
    PaneTab* page = tab(currentIndex());
    return page ? page->activePane() : nullptr;
}

TerminalScreen* Workspace::duplicateTab(int index) {
    PaneTab* page = tab(index);
    if (!page || !page->activePane())
        return nullptr;
    const Host& current = page->activePane()->host();
    const std::optional<Host> host = _hostById(current.id, {{current.id, current}});
    return openSession(*host);
}

void Workspace::reconnectTab(int index) {
    if (PaneTab* page = tab(index))
        for (TerminalScreen* screen : page->panes())
            screen->reconnect();
}

void Workspace::closeTab(int index) {
    if (FileBrowserScreen* files = filesTab(index)) {
        if (_closingAll) {
            files->closeNow(); // emits closed(): _filesClosed takes the tab out
            return;
        }
        // Remembered only once it really closes: the question may be answered no.
        files->goBack();
        return;
    }
    PaneTab* page = tab(index);
    if (!page)
        return;
    if (!_closingAll)
        _remember(page);
    const bool nested = _closingTab;
    _closingTab = true;
    for (TerminalScreen* screen : page->panes()) {
        if (screen->isOpen())
            screen->goBack(); // emits closed(): _paneClosed takes it out
        else
            _paneClosed(screen);
    }
    _closingTab = nested;
}

void Workspace::closeOtherTabs(int index) {
    if (index < 1 || index >= count())
        return;
    QWidget* keep = _tabs[index - 1].widget();
    std::vector<QPointer<QWidget>> others;
    for (const Entry& entry : _tabs)
        if (entry.widget() != keep)
            others.emplace_back(entry.widget());
    for (const QPointer<QWidget>& widget : others) {
        const int i = widget ? _indexOfWidget(widget) : -1;
        if (i > 0)
            closeTab(i);
    }
}

void Workspace::closeAllSessions() {
    flushLayout();
    _saveTimer.stop();
    _closingAll = true;
    for (int guard = count(); count() > 1 && guard > 0; --guard)
        closeTab(count() - 1);
    _closingAll = false;
    _closed.clear();
    setCurrentIndex(0);
}

void Workspace::_removeTab(int index) {
    if (index < 1 || index >= count())
        return;
    QWidget* page = _tabs[index - 1].widget();
    const int current = currentIndex();
    _tabs.erase(_tabs.begin() + (index - 1));
    _bar->removeTab(index);
    _pages->removeWidget(page);
    page->hide();
    page->deleteLater();
    // The tab to the right takes the place of a current tab that closed, else the
    // one to its left.
    const int next = current == index ? std::min(index, count() - 1) : (current > index ? current - 1 : current);
    setCurrentIndex(next);
}

// ---- Menu ------------------------------------------------------------------------

QMenu* Workspace::buildTabMenu(int index) {
    if (index < 1 || index >= count())
        return nullptr;
    FileBrowserScreen* files = filesTab(index);
    QPointer<QWidget> target(_tabs[index - 1].widget());
    const auto indexNow = [this, target]() -> int {
        return target ? _indexOfWidget(target) : -1;
    };
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tabMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](QMenu* into, const QString& text, const QString& value, const QKeySequence& keys,
                         std::function<void(int)> run) {
        QAction* action = into->addAction(text);
        action->setData(value);
        if (!keys.isEmpty()) {
            action->setShortcut(keys);
            action->setShortcutVisibleInContextMenu(true);
        }
        connect(action, &QAction::triggered, this, [indexNow, run = std::move(run)] {
            const int i = indexNow();
            if (i > 0)
                run(i);
        });
    };
    if (files) {
        add(menu, QStringLiteral("Refresh"), QStringLiteral("refresh"), QKeySequence(QKeySequence::Refresh),
            [this](int i) {
                if (FileBrowserScreen* f = filesTab(i))
                    f->refresh();
            });
        menu->addSeparator();
        add(menu, QStringLiteral("Close"), QStringLiteral("close"), QKeySequence(QStringLiteral("Ctrl+Shift+W")),
            [this](int i) { closeTab(i); });
        add(menu, QStringLiteral("Close others"), QStringLiteral("closeOthers"), {},
            [this](int i) { closeOtherTabs(i); });
        return menu;
    }
    add(menu, QStringLiteral("Duplicate"), QStringLiteral("duplicate"), QKeySequence(QStringLiteral("Ctrl+Shift+D")),
        [this](int i) { duplicateTab(i); });
    add(menu, QStringLiteral("Reconnect"), QStringLiteral("reconnect"), {}, [this](int i) { reconnectTab(i); });
    menu->addSeparator();
    const auto splitMenu = [&](const QString& title, const QString& value, Direction direction,
                               const QKeySequence& keys) {
        QMenu* sub = menu->addMenu(title);
        sub->setObjectName(value);
        add(sub, QStringLiteral("Same host"), value + QStringLiteral(":same"), keys, [this, direction](int i) {
            setCurrentIndex(i);
            split(direction);
        });
        const QList<Host> hosts = _scope.controller.hosts();
        if (!hosts.isEmpty())
            sub->addSeparator();
        for (const Host& host : hosts)
            add(sub, host.label, value + QStringLiteral(":") + host.id, {}, [this, direction, host](int i) {
                setCurrentIndex(i);
                split(direction, host);
            });
    };
    splitMenu(QStringLiteral("Split right"), QStringLiteral("splitRight"), Direction::Right,
              QKeySequence(QStringLiteral("Alt+Shift+Right")));
    splitMenu(QStringLiteral("Split down"), QStringLiteral("splitDown"), Direction::Down,
              QKeySequence(QStringLiteral("Alt+Shift+Down")));
    add(menu, QStringLiteral("Files"), QStringLiteral("files"), TerminalScreen::kFilesShortcut, [this](int i) {
        if (PaneTab* p = tab(i); p && p->activePane()) {
            setCurrentIndex(i);
            openFiles(p->activePane()->host());
        }
    });
    menu->addSeparator();
    add(menu, QStringLiteral("Close"), QStringLiteral("close"), {}, [this](int i) { closeTab(i); });
    add(menu, QStringLiteral("Close others"), QStringLiteral("closeOthers"), {},
        [this](int i) { closeOtherTabs(i); });
    return menu;
}

int Workspace::transferTabs() const {
    int busy = 0;
    for (const Entry& entry : _tabs)
        if (entry.files && entry.files->hasActiveTransfers())
            ++busy;
    return busy;
}

ConfirmRequest Workspace::quitRequest(int sessions, int transferTabs) {
    if (sessions == 0 && transferTabs > 0)
        return FileBrowserScreen::stopTransfersRequest();
    ConfirmRequest request;
    request.title =
        sessions == 1 ? QStringLiteral("Close 1 session?") : QStringLiteral("Close %1 sessions?").arg(sessions);
    request.text = sessions == 1 ? QStringLiteral("Its SSH connection will be closed.")
                                 : QStringLiteral("Every open SSH connection will be closed.");
    if (transferTabs > 0)
        request.text += QStringLiteral(" Running transfers are cancelled and their partly copied files removed.");
    request.confirmLabel = QStringLiteral("Close");
    return request;
}

// ---- Keyboard --------------------------------------------------------------------

bool Workspace::handleKey(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = event->key();
    const bool ctrl = mods == Qt::ControlModifier;
    const bool ctrlShift = mods == (Qt::ControlModifier | Qt::ShiftModifier);
    const bool alt = mods == Qt::AltModifier;
    const bool altShift = mods == (Qt::AltModifier | Qt::ShiftModifier);
    const int current = currentIndex();

    if ((ctrl && (key == Qt::Key_Tab || key == Qt::Key_PageDown))) {
        setCurrentIndex((current + 1) % count());
        return true;
    }
    if ((ctrlShift && (key == Qt::Key_Backtab || key == Qt::Key_Tab)) || (ctrl && key == Qt::Key_Backtab) ||
        (ctrl && key == Qt::Key_PageUp)) {
        setCurrentIndex((current + count() - 1) % count());
        return true;
    }
    if (ctrl && key >= Qt::Key_1 && key <= Qt::Key_9 && !(event->modifiers() & Qt::KeypadModifier)) {
        const int wanted = key == Qt::Key_9 ? count() - 1 : key - Qt::Key_1;
        if (wanted < count())
            setCurrentIndex(wanted);
        return true;
    }
    if (ctrlShift && key == Qt::Key_T) {
        reopenLastClosed();
        return true;
    }
    if (ctrlShift && key == Qt::Key_W && current > 0) {
        closeActivePane();
        return true;
    }
    if (ctrlShift && key == Qt::Key_D && current > 0) {
        duplicateTab(current);
        return true;
    }
    if (ctrlShift && key == Qt::Key_O && current > 0) {
        if (TerminalScreen* active = _activeScreen())
            active->openFiles();
        return true;
    }
    if (const auto direction = arrowDirection(key)) {
        if (altShift && current > 0)
            return split(*direction) != nullptr;
        // Taken only when it moves somewhere: with no pane that way, an editor's
        // Alt+arrow still gets it.
        if (alt && current > 0)
            return focusPane(*direction);
    }
    return false;
}

bool Workspace::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || _bar->isHidden())
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != window() || !isAncestorOf(widget))
        return false;
    return handleKey(static_cast<QKeyEvent*>(event));
}

} // namespace velmor::ui
