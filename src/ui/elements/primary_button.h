#pragma once
// PrimaryButton: the main (raised) button of a form — full available width, 52 high,
// brand blue — with a busy state: while busy it is disabled and shows a white 22 x 22
// circular spinner (stroke 2) in place of its label.

#include <QPushButton>

namespace velmor::ui {

class Spinner;

class PrimaryButton : public QPushButton {
    Q_OBJECT

public:
    explicit PrimaryButton(const QString& label, QWidget* parent = nullptr);

    // The label shown while not busy (text() is empty while busy).
    void setLabel(const QString& label);
    const QString& label() const { return _label; }

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    // True while the in-place spinner is on screen.
    bool spinnerVisible() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeSpinner();

    QString _label;
    bool _busy = false;
    Spinner* _spinner;
};

} // namespace velmor::ui
