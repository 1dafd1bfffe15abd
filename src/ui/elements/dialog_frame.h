#pragma once
// The frame of the application's own dialogs: the title at the top (20 px,
// semi-bold), a content column of a fixed width, and the action buttons at the bottom
// right. A scrolling frame puts the content in a scroll area that grows with it up to
// most of the window's height and scrolls beyond.
//
// The dialog owns everything made here. UI thread only.

#include <QString>

class QDialog;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmor::ui {

struct DialogFrame {
    QLabel* title;
    QWidget* contentWidget; // add children of the content here
    QVBoxLayout* content;   // the content column
    QHBoxLayout* actions;   // right-aligned buttons (a stretch comes first)
    QScrollArea* scroll;    // nullptr unless scrolling
};

DialogFrame makeDialogFrame(QDialog* dialog, const QString& title, int contentWidth, bool scrolling = false);

// A word-wrapped label in the muted colour (explanations under a dialog's title).
QLabel* makeMutedText(const QString& text, QWidget* parent, double pixelSize = 14);

} // namespace velmor::ui
