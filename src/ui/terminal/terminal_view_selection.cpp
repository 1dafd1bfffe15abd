// TerminalView's selection, clipboard and search: the selection by characters, words
// or logical lines between an anchor and an extent (absolute points, so it stays on its
// text while output scrolls in), copying and pasting (bracketed when the host asked),
// and finding text in the scroll-back and screen with the find bar.
#include "ui/terminal/terminal_find_bar.h"
#include "ui/terminal/terminal_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>
#include <cstdint>

namespace velmor::ui {

using namespace velmor::terminal;

// ---- Selection and clipboard -----------------------------------------------------

void TerminalView::extendSelection(TextPoint to) {
    if (to == _selExtent && _hasSelection)
        return;
    _selExtent = to;
    _hasSelection = _selectMode != SelectMode::Chars || _selExtent != _selAnchor;
    update();
}

void TerminalView::selectionBounds(TextPoint& start, TextPoint& end) const {
    start = std::min(_selAnchor, _selExtent);
    end = std::max(_selAnchor, _selExtent);
    if (_selectMode == SelectMode::Words) {
        start = _model.wordAt(start).start;
        end = _model.wordAt(end).end;
    } else if (_selectMode == SelectMode::Lines) {
        start = _model.lineAtPoint(start).start;
        end = _model.lineAtPoint(end).end;
    }
}

QString TerminalView::selectedText() const {
    if (!_hasSelection)
        return {};
    TextPoint s, e;
    selectionBounds(s, e);
    return QString::fromStdString(_model.textBetween(s, e));
}

void TerminalView::setSelection(TextPoint from, TextPoint to) {
    _selectMode = SelectMode::Chars;
    _selAnchor = from;
    _selExtent = to;
    _hasSelection = true;
    _selecting = false;
    update();
}

void TerminalView::clearSelection() {
    _hasSelection = false;
    update();
}

void TerminalView::copySelection() {
    if (_hasSelection)
        QGuiApplication::clipboard()->setText(selectedText());
}

void TerminalView::pasteClipboard() {
    pasteText(QGuiApplication::clipboard()->text());
}

void TerminalView::pasteText(const QString& text) {
    if (text.isEmpty())
        return;
    _model.paste(text.toStdString());
    scrollToBottom();
}

// ---- Search ----------------------------------------------------------------------

void TerminalView::showFindBar() {
    _findBar->activate();
    _findBar->move(width() - kScrollBarWidth - _findBar->width() - 12, 8);
    if (!_findBar->text().isEmpty())
        findText(_findBar->text());
}

int TerminalView::findText(const QString& text) {
    _query = text;
    if (_findBar->text() != text)
        _findBar->setText(text);
    _hits = text.isEmpty() ? std::vector<TextRange>{} : _model.find(text.toStdString());
    _currentHit = _hits.empty() ? -1 : int(_hits.size()) - 1;
    if (_currentHit >= 0)
        scrollToLine(_hits[size_t(_currentHit)].start.line);
    _findBar->setResult(_currentHit, int(_hits.size()));
    update();
    return int(_hits.size());
}

void TerminalView::findNext(bool older) {
    if (_query.isEmpty())
        return;
    // Output may have arrived since: search again and continue from the same place.
    const TextPoint from = _currentHit >= 0 ? _hits[size_t(_currentHit)].start : TextPoint{INT64_MAX, 0};
    _hits = _model.find(_query.toStdString());
    if (_hits.empty()) {
        _currentHit = -1;
    } else if (older) {
        _currentHit = -1;
        for (int i = int(_hits.size()) - 1; i >= 0; --i)
            if (_hits[size_t(i)].start < from) {
                _currentHit = i;
                break;
            }
        if (_currentHit < 0)
            _currentHit = int(_hits.size()) - 1; // wrap around to the newest
    } else {
        _currentHit = -1;
        for (size_t i = 0; i < _hits.size(); ++i)
            if (from < _hits[i].start) {
                _currentHit = int(i);
                break;
            }
        if (_currentHit < 0)
            _currentHit = 0; // wrap around to the oldest
    }
    if (_currentHit >= 0)
        scrollToLine(_hits[size_t(_currentHit)].start.line);
    _findBar->setResult(_currentHit, int(_hits.size()));
    update();
}

} // namespace velmor::ui
