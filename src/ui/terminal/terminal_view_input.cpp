// TerminalView's keyboard and mouse: the view's own shortcuts, keys and text encoded
// for the host inside the key event, mouse reports while the host asks for them,
// otherwise clicks that select (press, double and triple click, Shift+click, drags that
// scroll at the edges) or open a link (Ctrl+click), the wheel (reports, keys on the
// alternate screen, scroll-back otherwise), focus reports and the context menu.
#include "ui/terminal/input_mapping.h"
#include "ui/terminal/terminal_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleHints>
#include <QUrl>
#include <QWheelEvent>
#include <cstdlib>

namespace velmor::ui {

using namespace velmor::terminal;

// ---- Keyboard --------------------------------------------------------------------

bool TerminalView::focusNextPrevChild(bool) {
    return false;
}

bool TerminalView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        // Every key belongs to the terminal while it has focus (Ctrl+W, Ctrl+Tab...).
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

bool TerminalView::handleShortcut(QKeyEvent* e) {
    const Qt::KeyboardModifiers m =
        e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    const int k = e->key();
    const bool ctrlShift = m == (Qt::ControlModifier | Qt::ShiftModifier);
    if ((ctrlShift && k == Qt::Key_C) || (m == Qt::ControlModifier && k == Qt::Key_Insert)) {
        copySelection();
        return true;
    }
    if ((ctrlShift && k == Qt::Key_V) || (m == Qt::ShiftModifier && k == Qt::Key_Insert)) {
        pasteClipboard();
        return true;
    }
    if (ctrlShift && k == Qt::Key_F) {
        showFindBar();
        return true;
    }
    if (m == Qt::ShiftModifier && (k == Qt::Key_PageUp || k == Qt::Key_PageDown)) {
        scrollBy(k == Qt::Key_PageUp ? _model.rows() - 1 : -(_model.rows() - 1));
        return true;
    }
    if (m & Qt::ControlModifier && !(m & Qt::AltModifier)) {
        if (k == Qt::Key_Plus || k == Qt::Key_Equal) {
            setFontSize(_fontSize + 1);
            return true;
        }
        if (k == Qt::Key_Minus && !(m & Qt::ShiftModifier)) {
            setFontSize(_fontSize - 1);
            return true;
        }
        if (k == Qt::Key_0 && m == Qt::ControlModifier && !(e->modifiers() & Qt::KeypadModifier)) {
            setFontSize(kDefaultFontSize);
            return true;
        }
    }
    return false;
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
    if (handleShortcut(e))
        return;
    const int mods = qtModifiers(e->modifiers());
    const bool keypad = e->modifiers() & Qt::KeypadModifier;
    Key key;
    bool sent = false;
    if (mapKey(e->key(), keypad, key)) {
        _model.sendKey(key, e->key() == Qt::Key_Backtab ? (mods | mod::Shift) : mods);
        sent = true;
    } else {
        const QString text = e->text();
        const bool ctrl = mods & mod::Ctrl;
        const bool alt = mods & mod::Alt;
        if (ctrl && alt && !text.isEmpty() && text.at(0).isPrint()) {
            _model.sendText(text.toStdString()); // AltGr on Windows arrives as Ctrl+Alt
            sent = true;
        } else if (ctrl && ctrlChar(e->key())) {
            _model.sendText(std::string(1, ctrlChar(e->key())), mods & (mod::Ctrl | mod::Alt));
            sent = true;
        } else if (!text.isEmpty()) {
            _model.sendText(text.toStdString(), mods & mod::Alt);
            sent = true;
        }
    }
    if (!sent) {
        QWidget::keyPressEvent(e);
        return;
    }
    if (_scrollOffset)
        scrollToBottom();
    if (_hasSelection) {
        _hasSelection = false;
        update();
    }
}

// ---- Mouse -----------------------------------------------------------------------

bool TerminalView::sendMouse(QMouseEvent* e, MouseAction action) {
    if (!_model.mouseReporting() || (e->modifiers() & Qt::ShiftModifier))
        return false;
    const MouseButton button = reportedButton(action, e->button(), e->buttons());
    const QPoint c = cellAt(e->position().toPoint());
    MouseEvent ev{action, button, c.x(), c.y(), qtModifiers(e->modifiers())};
    if (action == MouseAction::Move && _reportedButtons == Qt::NoButton && button != MouseButton::None)
        return false; // a drag that began as a selection stays one
    const bool reported = _model.sendMouse(ev);
    if (action == MouseAction::Press && reported)
        _reportedButtons |= e->button();
    if (action == MouseAction::Release)
        _reportedButtons &= ~e->button();
    return reported || (action == MouseAction::Move && _model.mouseReporting());
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    if (sendMouse(e, MouseAction::Press))
        return;
    if (e->button() == Qt::MiddleButton) {
        QClipboard* cb = QGuiApplication::clipboard();
        pasteText(cb->text(cb->supportsSelection() ? QClipboard::Selection : QClipboard::Clipboard));
        return;
    }
    if (e->button() != Qt::LeftButton)
        return;
    if ((e->modifiers() & Qt::ControlModifier) && openLinkAt(e->position().toPoint()))
        return;
    const TextPoint p = pointAt(e->position().toPoint());
    const bool triple =
        _lastDoubleClick.isValid() &&
        _lastDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (triple) {
        _selectMode = SelectMode::Lines;
        _selAnchor = _selExtent = p;
        _hasSelection = true;
        _selecting = true;
        _lastDoubleClick.invalidate();
    } else if (e->modifiers() & Qt::ShiftModifier && _hasSelection) {
        extendSelection(p); // Shift+click extends the selection
        _selecting = true;
    } else {
        _selectMode = SelectMode::Chars;
        _selAnchor = _selExtent = p;
        _hasSelection = false;
        _selecting = true;
    }
    update();
}

std::string TerminalView::linkAt(const QPoint& pos) {
    const QPoint c = cellAt(pos);
    const int line = c.y() - _scrollOffset;
    const Row* row = &_rowScratch;
    if (line >= 0)
        row = &_model.screenRow(line);
    else
        _model.lineAt(line, _rowScratch);
    return _model.hyperlink(row->cells[size_t(c.x())].link);
}

bool TerminalView::openLinkAt(const QPoint& pos) {
    const QUrl url(QString::fromStdString(linkAt(pos)));
    // Links come from the remote side: only web and mail links are opened, and only on
    // the user's Ctrl+click.
    static const QStringList schemes = {QStringLiteral("http"), QStringLiteral("https"),
                                        QStringLiteral("mailto")};
    if (!url.isValid() || !schemes.contains(url.scheme().toLower()))
        return false;
    QDesktopServices::openUrl(url);
    return true;
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Press))
        return;
    if (e->button() != Qt::LeftButton)
        return;
    const TextPoint p = pointAt(e->position().toPoint());
    _selectMode = SelectMode::Words;
    _selAnchor = _selExtent = p;
    _hasSelection = true;
    _selecting = true;
    _lastDoubleClick.start();
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Move))
        return;
    if (!_selecting || !(e->buttons() & Qt::LeftButton)) {
        if (e->buttons() == Qt::NoButton) {
            const std::string link = linkAt(e->position().toPoint());
            const QString tip =
                link.empty() ? QString() : tr("%1\nCtrl+click to open").arg(QString::fromStdString(link));
            if (tip != toolTip())
                setToolTip(tip);
        }
        return;
    }
    const QPoint pos = e->position().toPoint();
    if (pos.y() < kPadding)
        scrollBy(1);
    else if (pos.y() >= kPadding + _model.rows() * _cellH)
        scrollBy(-1);
    extendSelection(pointAt(pos));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
    if (sendMouse(e, MouseAction::Release))
        return;
    if (e->button() != Qt::LeftButton || !_selecting)
        return;
    _selecting = false;
    if (_hasSelection) {
        QClipboard* cb = QGuiApplication::clipboard();
        if (cb->supportsSelection())
            cb->setText(selectedText(), QClipboard::Selection);
    }
}

void TerminalView::wheelEvent(QWheelEvent* e) {
    _wheelRemainder += e->angleDelta().y();
    const int notches = _wheelRemainder / 120;
    _wheelRemainder %= 120;
    if (!notches)
        return;
    const QPoint c = cellAt(e->position().toPoint());
    if (_model.mouseReporting() && !(e->modifiers() & Qt::ShiftModifier)) {
        for (int i = 0; i < std::abs(notches); ++i)
            _model.sendMouse({MouseAction::Press, notches > 0 ? MouseButton::WheelUp : MouseButton::WheelDown,
                              c.x(), c.y(), qtModifiers(e->modifiers())});
        return;
    }
    if (_model.isAlternateScreen()) {
        // Full-screen programs have no scroll-back: the wheel moves their cursor instead.
        for (int i = 0; i < std::abs(notches) * 3; ++i)
            _model.sendKey(notches > 0 ? Key::Up : Key::Down);
        return;
    }
    scrollBy(notches * 3);
}

void TerminalView::focusInEvent(QFocusEvent* e) {
    QWidget::focusInEvent(e);
    _model.sendFocus(true);
    if (_lastCursor.visible)
        update(rowRect(_lastCursor.y));
}

void TerminalView::focusOutEvent(QFocusEvent* e) {
    QWidget::focusOutEvent(e);
    _model.sendFocus(false);
    if (_lastCursor.visible)
        update(rowRect(_lastCursor.y));
}

void TerminalView::contextMenuEvent(QContextMenuEvent* e) {
    if (_model.mouseReporting() && !(e->modifiers() & Qt::ShiftModifier))
        return;
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("Copy"), this, &TerminalView::copySelection);
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    copy->setEnabled(_hasSelection);
    menu.addAction(tr("Paste"), this, &TerminalView::pasteClipboard)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V));
    menu.addSeparator();
    menu.addAction(tr("Find…"), this, &TerminalView::showFindBar)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    menu.exec(e->globalPos());
}

} // namespace velmor::ui
