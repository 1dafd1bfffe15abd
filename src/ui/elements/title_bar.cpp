/*
 * Lays out a screen's top bar in one row (leading widgets, the stretching title, then actions) and
 * adds the shortcuts that close a screen. _leadingCount is the number of layout items before the
 * title, gaps included, so it is also the index where the next leading item goes.
 */
#include "ui/elements/title_bar.h"

#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>

namespace velmor::ui {

TitleBar::TitleBar(const QString& title, QWidget* parent)
    : QWidget(parent), _row(new QHBoxLayout(this)), _title(new TextLabel(title, this)) {
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(64);
    _row->setContentsMargins(16, 8, 16, 8);
    _row->setSpacing(4);
    _title->setFont(uiFont(19, QFont::DemiBold));
    setTextColor(_title, colors::onSurface);
    _row->addWidget(_title, 1, Qt::AlignVCenter);
}

void TitleBar::setTitle(const QString& title) {
    _title->setText(title);
}

QString TitleBar::title() const {
    return _title->text();
}

void TitleBar::setLeading(QWidget* widget) {
    widget->setParent(this);
    _row->insertWidget(_leadingCount++, widget, 0, Qt::AlignVCenter);
    _row->insertSpacing(_leadingCount++, 12);
}

// onBack must hold a function, as the click calls it unchecked. After a logo at index 0 and its
// gap at 1, the button goes to 2 and its gap to 3, leaving the title at 4.
IconButton* TitleBar::addBackButton(std::function<void()> onBack) {
    auto* back = new IconButton(icons::arrowBack, QStringLiteral("Back"), this);
    connect(back, &QToolButton::clicked, this, [onBack = std::move(onBack)] { onBack(); });
    _row->insertWidget(_leadingCount++, back, 0, Qt::AlignVCenter);
    _row->insertSpacing(_leadingCount++, 8);
    return back;
}

void TitleBar::addAction(QWidget* action) {
    action->setParent(this);
    _row->addWidget(action, 0, Qt::AlignVCenter);
}

void addCloseShortcuts(QWidget* screen, std::function<void()> close) {
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Back)}) {
        // A platform without a Back binding gives an empty sequence.
        if (keys.isEmpty())
            continue;
        auto* shortcut = new QShortcut(keys, screen);
        // Window-wide while the screen is shown: the stack hides the screens below
        // the top one, and a hidden widget's shortcuts do not fire.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, screen, [close] { close(); });
    }
}

} // namespace velmor::ui
