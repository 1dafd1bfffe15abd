#pragma once
// Workspace: the unlocked window as a set of tabs. The first tab is the vault (the
// window's screen stack: vault screen, editors, settings); every other tab holds one
// or more terminal screens (PaneTab), each with its own SSH session, or the files of
// a host (a FileBrowserScreen, titled "Files — Label", a folder in its avatar).
// Connecting a host opens a new tab; a host that already has a tab open gets another
// one, titled "Label (2)", "Label (3)"...
//
// A files tab closes like any tab (close button, middle click, Ctrl+Shift+W, its
// menu), but asks first while its transfers run; the lock closes it without asking,
// cancelling its transfers and removing their part files. Ctrl+Shift+T reopens it;
// remembered tabs leave files tabs out (a restored one would sign in unasked).
//
// Lifetime of sessions: a terminal screen here is the same screen the stack would
// show, and closes the same way (its back button, a cancelled password prompt,
// goBack() from here): it tears its session down and emits closed(), and the
// workspace then takes it out of its tab and deletes it; a tab whose last pane closed
// goes too. Switching tabs hides screens and never tears anything down: a hidden
// screen keeps its session, its reconnect timers and its parsing (a hidden view does
// not paint). closeAllSessions() (lock, quit) closes every pane of every tab.
//
// Keyboard: the workspace watches key presses for its window (an application event
// filter, so it sees them before the terminal view does) and takes only its own
// combinations; everything else reaches the focused widget. The combinations and the
// rule behind them are listed in the README: Ctrl+Shift+letter and Ctrl+digit,
// Ctrl+Tab and Ctrl+PgUp/PgDn are the window's, Alt+Shift+arrows split, and
// Alt+arrows move between panes only when there is a pane that way (otherwise they
// reach the remote program).
//
// Remembered tabs: when reopening is on (AppController::reopenTabs), the workspace
// writes its tabs and splits (host ids only) through AppController::saveWorkspace on
// every change, and restore() rebuilds them after the next unlock.
//
// Thread: the UI thread only.
//
// Files: workspace.cpp (tabs, menu, keys), workspace_panes.cpp (panes of a session
// tab), workspace_restore.cpp (closed tabs and remembered tabs).

#include "common/json.h"
#include "models/host.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/prompts.h"
#include "ui/screens/file_browser_screen.h"
#include "ui/screens/terminal_screen.h"
#include "ui/workspace/pane_tab.h"

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QKeyEvent;
class QMenu;
class QStackedWidget;

namespace velmor::ui {

class ScreenStack;
class WorkspaceTabBar;

class Workspace : public QWidget {
    Q_OBJECT

public:
    using Direction = PaneTab::Direction;

    struct Options {
        // Options for each new terminal screen (tests: scripted sessions, hand-run
        // timers). Default: the screen's own defaults.
        std::function<TerminalScreen::Options()> screenOptions;
        // Options for each new files tab. Default: the screen's own defaults.
        std::function<FileBrowserScreen::Options()> filesOptions;
    };

    // `vault` becomes the first tab's page; the workspace takes it over.
    Workspace(AppScope& scope, ScreenStack* vault, Options options = {}, QWidget* parent = nullptr);
    ~Workspace() override;
    // Applies to screens opened from now on.
    void setOptions(Options options) { _options = std::move(options); }

    // ---- Tabs (index 0 is the vault) ----
    int count() const { return int(_tabs.size()) + 1; }
    int currentIndex() const;
    void setCurrentIndex(int index);
    WorkspaceTabBar* tabBar() const { return _bar; }
    // The tab's panes, nullptr for the vault tab, a files tab or an index out of range.
    PaneTab* tab(int index) const;
    // The tab's file browser, nullptr unless it is a files tab.
    FileBrowserScreen* filesTab(int index) const;
    int indexOf(TerminalScreen* screen) const;
    int indexOf(FileBrowserScreen* screen) const;
    // What the tab shows: the active pane's title (the program's OSC 0/2 title when it
    // set one, else the host's label with its number), marker and status colour.
    QString tabTitle(int index) const;
    bool tabUnread(int index) const;
    bool tabBell(int index) const;
    // The title a pane gives its tab.
    QString paneTitle(TerminalScreen* screen) const;
    // Every open terminal screen, tab by tab, in reading order within a tab.
    QList<TerminalScreen*> sessions() const;
    int sessionCount() const { return int(sessions().size()); }

    // The bar shows only while unlocked; hidden, the vault page fills the window.
    void setTabsVisible(bool visible);

    // ---- What the user does ----
    // A new tab for the host, shown at once.
    TerminalScreen* openSession(const Host& host);
    // A new files tab for the host, beside the current tab, shown at once.
    FileBrowserScreen* openFiles(const Host& host);
    // A new tab on the host of the tab's active pane.
    TerminalScreen* duplicateTab(int index);
    // Reconnects every pane of a tab (as the screen's own Reconnect does).
    void reconnectTab(int index);
    void closeTab(int index);
    void closeOtherTabs(int index);
    // Splits the current tab's active pane; without a host, the new pane opens on the
    // active pane's host. Nothing on the vault tab.
    TerminalScreen* split(Direction direction, const std::optional<Host>& host = std::nullopt);
    // Closes the current tab's active pane (the tab too when it was the last); closes a
    // files tab (asking first while its transfers run).
    void closeActivePane();
    // Moves the keyboard focus to the neighbouring pane; false when there is none.
    bool focusPane(Direction direction);
    // Opens the most recently closed tab again (its hosts and splits); false when
    // nothing is left to reopen.
    bool reopenLastClosed();
    // Closes every session (lock, quit): each screen tears its session down. Forgets
    // the closed tabs too, so nothing of this unlock is reopened after the next.
    void closeAllSessions();
    // The menu of a session tab (Duplicate, Reconnect, splits, Files, Close, Close
    // others); of a files tab (Refresh, Close, Close others).
    QMenu* buildTabMenu(int index);

    // ---- Remembered tabs ----
    // Tabs, splits and the current tab; host ids only.
    Json layout() const;
    // Opens the tabs described by layout(), skipping hosts that no longer exist.
    void restore(const Json& layout);
    // Writes the layout now when a write is pending.
    void flushLayout();
    // Writes the layout soon (after a short pause that joins a burst of changes), when
    // unlocked and reopening is on.
    void scheduleLayoutSave() { _layoutChanged(); }

    // Files tabs whose transfers are still running.
    int transferTabs() const;
    // The question asked before the window closes with sessions open or transfers
    // running.
    static ConfirmRequest quitRequest(int sessions, int transferTabs = 0);

    // Runs a key press as a workspace shortcut; true when it was one.
    bool handleKey(QKeyEvent* event);

signals:
    // Tabs or panes were opened, closed or moved.
    void sessionsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        PaneTab* page = nullptr;            // a session tab
        FileBrowserScreen* files = nullptr; // or a files tab
        bool unread = false;
        bool bell = false;
        QWidget* widget() const { return page ? static_cast<QWidget*>(page) : files; }
    };
    struct ClosedTab {
        Json tree;
        QHash<QString, Host> hosts;
    };

    TerminalScreen* _makeScreen(const Host& host);
    // Builds a tab's panes from a tree (PaneTab::tree()); `active` is the pane marked
    // active there, if any.
    QWidget* _build(const Json& node, const QHash<QString, Host>& hosts, QList<TerminalScreen*>& made,
                    TerminalScreen** active = nullptr);
    PaneTab* _addTab(QWidget* root, bool show, TerminalScreen* active = nullptr);
    void _addEntry(Entry entry, bool show);
    int _indexOfWidget(const QWidget* widget) const;
    void _filesClosed(FileBrowserScreen* screen);
    void _paneClosed(TerminalScreen* screen);
    void _removeTab(int index);
    void _refreshTab(int index);
    void _refreshAll();
    void _onCurrentChanged(int index);
    void _layoutChanged();
    void _remember(PaneTab* page);
    void _rememberFiles(FileBrowserScreen* screen);
    std::optional<Host> _hostById(const QString& id, const QHash<QString, Host>& known) const;
    TerminalScreen* _activeScreen() const;

    AppScope& _scope;
    Options _options;
    WorkspaceTabBar* _bar;
    QStackedWidget* _pages;
    QWidget* _vault;
    std::vector<Entry> _tabs;
    // Per pane: its number among the panes on the same host, and the title its
    // program set.
    QHash<TerminalScreen*, int> _ordinals;
    QHash<TerminalScreen*, QString> _titles;
    std::vector<ClosedTab> _closed;
    bool _closingAll = false;
    bool _closingTab = false;
    QTimer _saveTimer;
};

} // namespace velmor::ui
