#pragma once
// TextLabel: the application's label. It always shows its text as plain text, never
// as rich text, whatever the text looks like: host labels, user names, addresses,
// identity labels, a release's version and notes from the server and failure texts
// that quote any of them are shown exactly as they are, and markup in them can neither
// change the look nor load images or offer links. Every label of the screens and
// dialogs is one, or derives from one.
//
// A UI-thread widget like any other.

#include <QLabel>

namespace velmor::ui {

class TextLabel : public QLabel {
    Q_OBJECT

public:
    explicit TextLabel(QWidget* parent = nullptr);
    explicit TextLabel(const QString& text, QWidget* parent = nullptr);
};

} // namespace velmor::ui
