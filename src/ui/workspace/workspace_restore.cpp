// What a workspace brings back: the tabs and panes closed during this unlock (the
// last 20, for Ctrl+Shift+T, each with the hosts it was opened with) and, when
// reopening is on, the tabs remembered across a lock (host ids, order, splits, sizes
// and active panes, written debounced through AppController::saveWorkspace and
// rebuilt by restore()). Trees read back are checked as outside input: their depth is
// bounded, unknown hosts and malformed nodes are skipped, at most 40 tabs are made.
// Part of Workspace (workspace.h).
#include "controller/app_controller.h"
#include "ui/workspace/workspace.h"

#include <QSplitter>
#include <algorithm>

namespace velmor::ui {

namespace {

constexpr int kMaxClosedTabs = 20;
constexpr int kMaxTreeDepth = 8;
constexpr int kMaxRestoredTabs = 40;

} // namespace

// ---- Closed tabs -----------------------------------------------------------------

void Workspace::_remember(PaneTab* page) {
    ClosedTab closed;
    closed.tree = page->tree();
    for (TerminalScreen* screen : page->panes())
        closed.hosts.insert(screen->host().id, screen->host());
    if (closed.tree.is_null())
        return;
    _closed.push_back(std::move(closed));
    if (_closed.size() > size_t(kMaxClosedTabs))
        _closed.erase(_closed.begin());
}

void Workspace::_rememberFiles(FileBrowserScreen* screen) {
    ClosedTab closed;
    closed.tree = Json{{"files", screen->host().id.toStdString()}};
    closed.hosts.insert(screen->host().id, screen->host());
    _closed.push_back(std::move(closed));
    if (_closed.size() > size_t(kMaxClosedTabs))
        _closed.erase(_closed.begin());
}

bool Workspace::reopenLastClosed() {
    while (!_closed.empty()) {
        const ClosedTab closed = std::move(_closed.back());
        _closed.pop_back();
        const auto files = closed.tree.is_object() ? closed.tree.find("files") : closed.tree.end();
        if (files != closed.tree.end() && files->is_string()) {
            const std::optional<Host> host =
                _hostById(QString::fromStdString(files->get<std::string>()), closed.hosts);
            if (!host)
                continue;
            openFiles(*host);
            return true;
        }
        QList<TerminalScreen*> made;
        TerminalScreen* active = nullptr;
        QWidget* root = _build(closed.tree, closed.hosts, made, &active);
        if (!root)
            continue;
        _addTab(root, true, active);
        return true;
    }
    return false;
}

QWidget* Workspace::_build(const Json& node, const QHash<QString, Host>& hosts, QList<TerminalScreen*>& made,
                           TerminalScreen** active) {
    // Depth is bounded: the tree comes back from the store.
    struct Builder {
        Workspace* self;
        const QHash<QString, Host>& hosts;
        QList<TerminalScreen*>& made;
        TerminalScreen** active;
        QWidget* build(const Json& node, int depth) {
            if (!node.is_object() || depth > kMaxTreeDepth)
                return nullptr;
            const auto hostIt = node.find("host");
            if (hostIt != node.end()) {
                if (!hostIt->is_string())
                    return nullptr;
                const std::optional<Host> host =
                    self->_hostById(QString::fromStdString(hostIt->get<std::string>()), hosts);
                if (!host)
                    return nullptr;
                TerminalScreen* screen = self->_makeScreen(*host);
                made.append(screen);
                const auto marked = node.find("active");
                if (active && marked != node.end() && marked->is_boolean() && marked->get<bool>())
                    *active = screen;
                return screen;
            }
            const auto split = node.find("split");
            const auto panes = node.find("panes");
            if (split == node.end() || !split->is_string() || panes == node.end() || !panes->is_array())
                return nullptr;
            const Json sizes = node.value("sizes", Json::array());
            QList<QWidget*> children;
            QList<int> childSizes;
            for (size_t i = 0; i < panes->size(); ++i) {
                QWidget* child = build(panes->at(i), depth + 1);
                if (!child)
                    continue;
                children.append(child);
                const bool sized = sizes.is_array() && i < sizes.size() && sizes[i].is_number_integer();
                childSizes.append(sized ? std::clamp(sizes[i].get<int>(), 1, 100000) : 1000);
            }
            if (children.isEmpty())
                return nullptr;
            if (children.size() == 1)
                return children.front();
            QSplitter* splitter =
                PaneTab::makeSplitter(split->get<std::string>() == "down" ? Qt::Vertical : Qt::Horizontal);
            for (QWidget* child : children)
                splitter->addWidget(child);
            splitter->setSizes(childSizes);
            return splitter;
        }
    };
    return Builder{this, hosts, made, active}.build(node, 0);
}

// ---- Remembered tabs -------------------------------------------------------------

Json Workspace::layout() const {
    Json tabs = Json::array();
    int current = 0; // the vault, or a tab that is not kept
    for (size_t i = 0; i < _tabs.size(); ++i) {
        const Entry& entry = _tabs[i];
        if (!entry.page)
            continue; // files tabs are not reopened after an unlock
        Json tree = entry.page->tree();
        if (tree.is_null())
            continue;
        tabs.push_back(std::move(tree));
        if (int(i) + 1 == currentIndex())
            current = int(tabs.size());
    }
    return Json{{"tabs", tabs}, {"current", current}};
}

void Workspace::restore(const Json& layout) {
    if (!layout.is_object())
        return;
    const auto tabs = layout.find("tabs");
    if (tabs == layout.end() || !tabs->is_array())
        return;
    const int before = count();
    int made = 0;
    for (const Json& tree : *tabs) {
        if (made >= kMaxRestoredTabs)
            break;
        QList<TerminalScreen*> screens;
        TerminalScreen* active = nullptr;
        if (QWidget* root = _build(tree, {}, screens, &active)) {
            _addTab(root, false, active);
            ++made;
        }
    }
    const auto current = layout.find("current");
    if (current != layout.end() && current->is_number_integer()) {
        const int wanted = current->get<int>();
        if (wanted >= 1 && before - 1 + wanted < count())
            setCurrentIndex(before - 1 + wanted);
    }
}

void Workspace::_layoutChanged() {
    if (_closingAll || !_scope.controller.isUnlocked() || !_scope.controller.reopenTabs())
        return;
    _saveTimer.start();
}

void Workspace::flushLayout() {
    if (!_saveTimer.isActive())
        return;
    _saveTimer.stop();
    _scope.controller.saveWorkspace(layout());
}

} // namespace velmor::ui
