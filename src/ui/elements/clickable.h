#pragma once
// Clickable: a frame that can act as one large button. While clickable it takes
// keyboard focus (Tab), tracks hover, and emits clicked() on a left click released
// inside it or on Enter/Space; while not, it ignores all of these. Subclasses paint
// their own look from isHovered() and hasFocus().

#include <QFrame>

namespace velmor::ui {

class Clickable : public QFrame {
    Q_OBJECT

public:
    explicit Clickable(QWidget* parent = nullptr);

    void setClickable(bool clickable);
    bool isClickable() const { return _clickable; }
    bool isHovered() const { return _hover; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool _clickable = false;
    bool _hover = false;
    bool _pressed = false;
};

} // namespace velmor::ui
