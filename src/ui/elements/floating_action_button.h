#pragma once
// FloatingActionButton: the extended floating button ("New host"): a plus glyph and a
// label on a brand-blue rounded pill with a soft shadow. It floats over its parent's
// bottom-right corner, 24 pixels from both edges, and follows the parent's resizes.

#include <QPushButton>

namespace velmor::ui {

class FloatingActionButton : public QPushButton {
    Q_OBJECT

public:
    // `host` is the widget it floats over (it becomes the parent).
    FloatingActionButton(const QString& glyph, const QString& label, QWidget* host);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QString _glyph;
};

} // namespace velmor::ui
