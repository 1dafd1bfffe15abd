#pragma once
// Switch: an on/off toggle drawn as a rounded track with a sliding thumb (brand blue
// when on). A checkable button: click, Space, or setChecked; toggled(bool) reports
// changes. The thumb slides in 150 ms.

#include <QAbstractButton>
#include <QVariantAnimation>

namespace velmor::ui {

class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void animateTo(bool on);

    double _position = 0.0; // 0 off, 1 on
    QVariantAnimation _animation;
};

} // namespace velmor::ui
