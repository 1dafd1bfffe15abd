#pragma once
// BusyButton: the filled action button of a dialog ("Save", "Generate") with a busy
// state. While busy it is disabled and a small white circular spinner takes the place
// of either its label (ReplaceLabel: the width stays as it was) or its icon
// (ReplaceIcon: the label stays).

#include <QPushButton>

namespace velmor::ui {

class Spinner;

class BusyButton : public QPushButton {
    Q_OBJECT

public:
    enum class Mode { ReplaceLabel, ReplaceIcon };

    // `glyph` may be empty (no icon); `spinnerSize` in logical pixels.
    BusyButton(const QString& label, const QString& glyph, Mode mode, int spinnerSize,
               QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    bool spinnerVisible() const;
    const QString& label() const { return _label; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeSpinner();

    QString _label;
    QString _glyph;
    Mode _mode;
    bool _busy = false;
    Spinner* _spinner;
};

} // namespace velmor::ui
