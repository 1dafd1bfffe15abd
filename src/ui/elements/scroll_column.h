#pragma once
// ScrollColumn: a vertically scrolling page whose content is one column of at most a
// given width, centred horizontally, with margins around it. Optionally centred
// vertically too while it is shorter than the window (the lock screen).

#include <QMargins>
#include <QScrollArea>

class QVBoxLayout;

namespace velmor::ui {

class ScrollColumn : public QScrollArea {
    Q_OBJECT

public:
    ScrollColumn(int maxWidth, QMargins margins, bool centreVertically, QWidget* parent = nullptr);

    QVBoxLayout* column() const { return _column; }
    QWidget* columnWidget() const { return _columnWidget; }
    // Adds a widget at the end of the column (before the closing stretch).
    void add(QWidget* widget, int stretch = 0, Qt::Alignment alignment = {});
    void addSpacing(int size);

private:
    QWidget* _columnWidget;
    QVBoxLayout* _column;
    bool _centre;
};

} // namespace velmor::ui
