#include "ui/elements/primary_button.h"

#include "ui/elements/spinner.h"
#include "ui/theme/theme.h"

namespace velmor::ui {

PrimaryButton::PrimaryButton(const QString& label, QWidget* parent)
    : QPushButton(label, parent), _label(label), _spinner(new Spinner(22, 2.0, Qt::white, this)) {
    makePrimaryButton(this);
    setAccessibleName(label);
    _spinner->hide();
    _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PrimaryButton::setLabel(const QString& label) {
    _label = label;
    setAccessibleName(label);
    if (!_busy)
        setText(label);
}

void PrimaryButton::setBusy(bool busy) {
    if (busy == _busy)
        return;
    _busy = busy;
    setEnabled(!busy);
    setText(busy ? QString() : _label);
    // An icon would sit beside the spinner; it comes back with the label.
    if (busy) {
        setProperty("savedIcon", icon());
        setIcon(QIcon());
    } else if (property("savedIcon").isValid()) {
        setIcon(property("savedIcon").value<QIcon>());
    }
    placeSpinner();
    _spinner->setVisible(busy);
}

bool PrimaryButton::spinnerVisible() const {
    return _spinner->isVisible();
}

void PrimaryButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    placeSpinner();
}

void PrimaryButton::placeSpinner() {
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

} // namespace velmor::ui
