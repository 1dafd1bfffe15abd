/*
 * Builds a scroll area around a row of stretch, column, stretch, which limits and centres the
 * column's width. The column's layout always ends in a stretch, and both add methods insert just
 * before it, so content keeps its order and stays packed together.
 */
#include "ui/elements/scroll_column.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmor::ui {

ScrollColumn::ScrollColumn(int maxWidth, QMargins margins, bool centreVertically, QWidget* parent)
    : QScrollArea(parent), _columnWidget(new QWidget), _column(new QVBoxLayout(_columnWidget)),
      _centre(centreVertically) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);
    // The margins lie inside the column widget, so they are added to its limit: 400 with 20 on
    // each side allows 440, leaving 400 for content.
    _columnWidget->setMaximumWidth(maxWidth + margins.left() + margins.right());
    _columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A large stretch factor: the column takes all the width up to its maximum and the
    // two outer stretches share what is left, which centres it.
    row->addWidget(_columnWidget, 1000);
    row->addStretch(1);

    _column->setContentsMargins(margins);
    _column->setSpacing(0);
    // This leading stretch balances the closing one, so spare height is split above and below the
    // content.
    if (_centre)
        _column->addStretch(1);
    _column->addStretch(1);
    setWidget(content);
}

void ScrollColumn::add(QWidget* widget, int stretch, Qt::Alignment alignment) {
    _column->insertWidget(_column->count() - 1, widget, stretch, alignment);
}

void ScrollColumn::addSpacing(int size) {
    _column->insertSpacing(_column->count() - 1, size);
}

} // namespace velmor::ui
