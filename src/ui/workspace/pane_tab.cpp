#include "ui/workspace/pane_tab.h"

#include "ui/screens/terminal_screen.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QSplitter>
#include <QVBoxLayout>
#include <limits>

namespace velmor::ui {

namespace {

TerminalScreen* screenOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* screen = qobject_cast<TerminalScreen*>(w))
            return screen;
    return nullptr;
}

void collect(QWidget* node, QList<TerminalScreen*>& out) {
    if (auto* screen = qobject_cast<TerminalScreen*>(node)) {
        out.append(screen);
    } else if (auto* splitter = qobject_cast<QSplitter*>(node)) {
        for (int i = 0; i < splitter->count(); ++i)
            collect(splitter->widget(i), out);
    }
}

Json nodeLayout(QWidget* node, const TerminalScreen* active) {
    if (auto* screen = qobject_cast<TerminalScreen*>(node)) {
        Json leaf{{"host", screen->host().id.toStdString()}};
        if (screen == active)
            leaf["active"] = true;
        return leaf;
    }
    auto* splitter = qobject_cast<QSplitter*>(node);
    if (!splitter)
        return nullptr;
    Json sizes = Json::array();
    for (int size : splitter->sizes())
        sizes.push_back(size);
    Json panes = Json::array();
    for (int i = 0; i < splitter->count(); ++i)
        panes.push_back(nodeLayout(splitter->widget(i), active));
    return Json{{"split", splitter->orientation() == Qt::Horizontal ? "right" : "down"},
                {"sizes", sizes},
                {"panes", panes}};
}

} // namespace

PaneTab::PaneTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("paneTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        TerminalScreen* screen = screenOf(now);
        if (screen && contains(screen))
            setActivePane(screen);
    });
}

QSplitter* PaneTab::makeSplitter(Qt::Orientation orientation) {
    auto* splitter = new QSplitter(orientation);
    splitter->setObjectName(QStringLiteral("paneSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(5);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; } "
                                           "QSplitter::handle:hover { background: %2; }")
                                .arg(css(colors::border), css(colors::primary)));
    return splitter;
}

void PaneTab::watchSplitter(QSplitter* splitter) {
    connect(splitter, &QSplitter::splitterMoved, this, &PaneTab::resized, Qt::UniqueConnection);
}

QList<TerminalScreen*> PaneTab::panes() const {
    QList<TerminalScreen*> out;
    if (_root)
        collect(_root, out);
    return out;
}

bool PaneTab::contains(TerminalScreen* screen) const {
    return screen && panes().contains(screen);
}

void PaneTab::setActivePane(TerminalScreen* screen) {
    if (screen == _active || !contains(screen))
        return;
    _active = screen;
    emit panesChanged();
}

void PaneTab::setRoot(QWidget* root) {
    _root = root;
    layout()->addWidget(root);
    const auto splitters = root->findChildren<QSplitter*>();
    for (QSplitter* s : splitters)
        watchSplitter(s);
    if (auto* s = qobject_cast<QSplitter*>(root))
        watchSplitter(s);
    const QList<TerminalScreen*> all = panes();
    _active = all.isEmpty() ? nullptr : all.first();
    emit panesChanged();
}

void PaneTab::replace(QWidget* old, QWidget* replacement) {
    if (old == _root) {
        delete layout()->replaceWidget(old, replacement);
        old->setParent(nullptr);
        _root = replacement;
        replacement->show();
        return;
    }
    auto* splitter = qobject_cast<QSplitter*>(old->parentWidget());
    if (!splitter)
        return;
    const QList<int> sizes = splitter->sizes();
    splitter->replaceWidget(splitter->indexOf(old), replacement);
    splitter->setSizes(sizes);
    replacement->show();
}

void PaneTab::split(TerminalScreen* beside, TerminalScreen* added, Direction direction) {
    const Qt::Orientation orientation =
        direction == Direction::Left || direction == Direction::Right ? Qt::Horizontal : Qt::Vertical;
    const bool after = direction == Direction::Right || direction == Direction::Down;
    auto* parent = qobject_cast<QSplitter*>(beside->parentWidget());
    if (parent && parent->orientation() == orientation) {
        // Half of the pane's own space; its siblings keep theirs.
        const int at = parent->indexOf(beside);
        QList<int> sizes = parent->sizes();
        const int half = sizes.value(at) / 2;
        parent->insertWidget(after ? at + 1 : at, added);
        sizes[at] -= half;
        sizes.insert(after ? at + 1 : at, half);
        parent->setSizes(sizes);
    } else {
        QSplitter* splitter = makeSplitter(orientation);
        replace(beside, splitter);
        splitter->addWidget(after ? beside : added);
        splitter->addWidget(after ? added : beside);
        beside->show();
        splitter->setSizes({1000, 1000});
        watchSplitter(splitter);
    }
    added->show();
    _active = added;
    emit panesChanged();
}

void PaneTab::removePane(TerminalScreen* screen) {
    if (!contains(screen))
        return;
    if (screen == _root) {
        delete layout()->takeAt(layout()->indexOf(screen));
        screen->hide();
        screen->setParent(nullptr);
        _root = nullptr;
    } else {
        auto* splitter = qobject_cast<QSplitter*>(screen->parentWidget());
        screen->hide();
        screen->setParent(nullptr);
        // A splitter left with one pane gives way to that pane.
        if (splitter && splitter->count() == 1) {
            QWidget* only = splitter->widget(0);
            replace(splitter, only);
            splitter->hide();
            splitter->deleteLater();
        }
    }
    if (_active == screen || !_active) {
        const QList<TerminalScreen*> rest = panes();
        _active = rest.isEmpty() ? nullptr : rest.first();
    }
    emit panesChanged();
}

TerminalScreen* PaneTab::neighbour(TerminalScreen* from, Direction direction) const {
    if (!contains(from))
        return nullptr;
    const auto area = [this](QWidget* w) {
        return QRect(w->mapTo(this, QPoint(0, 0)), w->size());
    };
    const QRect f = area(from);
    TerminalScreen* best = nullptr;
    long long bestDistance = std::numeric_limits<long long>::max();
    for (TerminalScreen* other : panes()) {
        if (other == from)
            continue;
        const QRect c = area(other);
        long long gap = 0;
        long long across = 0;
        switch (direction) {
        case Direction::Right:
            if (c.left() <= f.center().x() || c.top() > f.bottom() || c.bottom() < f.top())
                continue;
            gap = c.left() - f.right();
            across = qAbs(c.center().y() - f.center().y());
            break;
        case Direction::Left:
            if (c.right() >= f.center().x() || c.top() > f.bottom() || c.bottom() < f.top())
                continue;
            gap = f.left() - c.right();
            across = qAbs(c.center().y() - f.center().y());
            break;
        case Direction::Down:
            if (c.top() <= f.center().y() || c.left() > f.right() || c.right() < f.left())
                continue;
            gap = c.top() - f.bottom();
            across = qAbs(c.center().x() - f.center().x());
            break;
        case Direction::Up:
            if (c.bottom() >= f.center().y() || c.left() > f.right() || c.right() < f.left())
                continue;
            gap = f.top() - c.bottom();
            across = qAbs(c.center().x() - f.center().x());
            break;
        }
        const long long distance = gap * 100000 + across;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = other;
        }
    }
    return best;
}

Json PaneTab::tree() const {
    // The active pane is marked only where there is a choice (a split).
    return _root ? nodeLayout(_root, qobject_cast<QSplitter*>(_root) ? _active.data() : nullptr) : Json(nullptr);
}

} // namespace velmor::ui
