#include "ui/terminal/terminal_find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>

namespace velmor::ui {

TerminalFindBar::TerminalFindBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("terminalFindBar"));
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral(
        "#terminalFindBar { background: #151E29; border: 1px solid #2F5B93; border-radius: 6px; }"
        "QLineEdit { background: #0A111A; color: #D9E4F2; border: 1px solid #4A5B70; border-radius: 4px;"
        " padding: 2px 6px; selection-background-color: #2F5B93; }"
        "QLabel { color: #8C9AAB; }"
        "QToolButton { color: #D9E4F2; background: transparent; border: none; padding: 2px 6px; }"
        "QToolButton:hover { background: #2F5B93; border-radius: 4px; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 6, 6);
    layout->setSpacing(4);
    _edit = new QLineEdit(this);
    _edit->setPlaceholderText(tr("Find"));
    _edit->setClearButtonEnabled(true);
    _edit->setMinimumWidth(180);
    _edit->installEventFilter(this);
    _count = new QLabel(this);
    // Like every label of the application (TextLabel, which this layer cannot use).
    _count->setTextFormat(Qt::PlainText);
    _count->setMinimumWidth(64);
    _count->setAlignment(Qt::AlignCenter);
    auto button = [this](const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setToolTip(tip);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    QToolButton* older = button(QStringLiteral("\u2191"), tr("Previous match (Enter)"));
    QToolButton* newer = button(QStringLiteral("\u2193"), tr("Next match (Shift+Enter)"));
    QToolButton* close = button(QStringLiteral("\u2715"), tr("Close (Esc)"));
    layout->addWidget(_edit);
    layout->addWidget(_count);
    layout->addWidget(older);
    layout->addWidget(newer);
    layout->addWidget(close);
    connect(_edit, &QLineEdit::textChanged, this, &TerminalFindBar::queryChanged);
    connect(older, &QToolButton::clicked, this, [this] { emit next(true); });
    connect(newer, &QToolButton::clicked, this, [this] { emit next(false); });
    connect(close, &QToolButton::clicked, this, [this] {
        hide();
        emit closed();
    });
    hide();
}

QString TerminalFindBar::text() const {
    return _edit->text();
}

void TerminalFindBar::setText(const QString& text) {
    const QSignalBlocker block(_edit);
    _edit->setText(text);
}

void TerminalFindBar::activate() {
    adjustSize();
    show();
    raise();
    _edit->setFocus(Qt::ShortcutFocusReason);
    _edit->selectAll();
}

void TerminalFindBar::setResult(int current, int total) {
    if (_edit->text().isEmpty())
        _count->clear();
    else if (total == 0)
        _count->setText(tr("No results"));
    else
        _count->setText(tr("%1 of %2").arg(current + 1).arg(total));
}

bool TerminalFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _edit && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            emit next(!(k->modifiers() & Qt::ShiftModifier));
            return true;
        }
        if (k->key() == Qt::Key_Escape) {
            hide();
            emit closed();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace velmor::ui
