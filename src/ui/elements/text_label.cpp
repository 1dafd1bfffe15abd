#include "ui/elements/text_label.h"

namespace velmor::ui {

TextLabel::TextLabel(QWidget* parent) : TextLabel(QString(), parent) {}

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Set before the text: QLabel decides how to show a text when it is given.
    setTextFormat(Qt::PlainText);
    setText(text);
}

} // namespace velmor::ui
