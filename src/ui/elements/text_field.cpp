/*
 * Stacks a label, a box that paints its own border and a message line into one form field, with
 * the line edit sitting frameless inside the box. Errors travel one way: validate() runs the
 * validator, setErrorText() stores the result, and the border and the message line are refreshed
 * from it. The character limit is kept twice, as the one requested and as the one the line edit
 * enforces, so that a long stored text is not cut.
 */
#include "ui/elements/text_field.h"

#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor::ui {

FieldBox::FieldBox(QWidget* parent) : QWidget(parent) {
    setFixedHeight(54);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::IBeamCursor);
}

// The source must not be null. Focus events go to it and not to the box, so the filter is what
// lets the border follow focus.
void FieldBox::setFocusSource(QWidget* source) {
    _source = source;
    source->installEventFilter(this);
}

void FieldBox::setError(bool error) {
    _error = error;
    update();
}

bool FieldBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _source && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void FieldBox::mousePressEvent(QMouseEvent* event) {
    if (_source)
        _source->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void FieldBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool focused = _source && _source->hasFocus();
    const double width = focused ? 1.5 : 1.0;
    // An error decides the colour even while focused, but the width still follows focus: a focused
    // field in error gets a 1.5 pixel edge in the error colour.
    const QColor edge = _error ? colors::error : focused ? colors::primary : colors::border;
    // A pen is centred on its path, so an inset of half its width (0.75 for 1.5) keeps the outer
    // half from being clipped at the widget's edge.
    const double inset = width / 2;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 12, 12);
    p.fillPath(path, colors::fieldFill);
    p.setPen(QPen(edge, width));
    p.drawPath(path);
}

// _input is created as a child of _box, so _box must stay declared before it in the class: members
// are initialised in declaration order.
TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent), _label(new TextLabel(label, this)), _box(new FieldBox(this)),
      _input(new QLineEdit(_box)), _message(new TextLabel(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _label->setFont(uiFont(13, QFont::Medium));
    setTextColor(_label, colors::muted);
    _label->setBuddy(_input);
    _label->setVisible(!label.isEmpty());
    column->addWidget(_label);
    column->addSpacing(label.isEmpty() ? 0 : 7);

    auto* row = new QHBoxLayout(_box);
    row->setContentsMargins(16, 0, 10, 0);
    row->setSpacing(12);
    _input->setProperty("bare", true);
    _input->setFont(uiFont(15));
    _input->setAccessibleName(label);
    _input->setFrame(false);
    _input->setMaxLength(_maxLength);
    _input->setAttribute(Qt::WA_MacShowFocusRect, false);
    row->addWidget(_input, 1);
    _box->setFocusSource(_input);
    column->addWidget(_box);

    _message->setFont(uiFont(12));
    _message->setWordWrap(true);
    _message->setContentsMargins(16, 6, 4, 0);
    _message->hide();
    column->addWidget(_message);

    setFocusProxy(_input);
    connect(_input, &QLineEdit::returnPressed, this, &TextField::submitted);
}

QString TextField::text() const {
    return _input->text();
}

void TextField::setText(const QString& text) {
    // QLineEdit cuts text to its maximum length, so the limit is raised first. With a limit of
    // 1024, a text of 1500 raises it to 1500; a later text of 10 brings it back to 1024.
    _input->setMaxLength(qMax(_maxLength, int(text.size())));
    _input->setText(text);
}

void TextField::setMaxLength(int length) {
    _maxLength = length;
    _input->setMaxLength(qMax(length, int(_input->text().size())));
}

QString TextField::label() const {
    return _label->text();
}

void TextField::setHint(const QString& hint) {
    _input->setPlaceholderText(hint);
}

void TextField::setLeadingIcon(const QString& glyph) {
    if (!_icon) {
        _icon = new IconLabel(glyph, 20, colors::muted, _box);
        static_cast<QHBoxLayout*>(_box->layout())->insertWidget(0, _icon);
    }
    _icon->setGlyph(glyph);
}

void TextField::setHelpText(const QString& help) {
    _help = help;
    updateMessageLine();
}

QString TextField::helpText() const {
    return _help;
}

bool TextField::helpVisible() const {
    return !_error && !_help.isEmpty() && _message->isVisibleTo(this);
}

void TextField::setObscurable(bool obscurable) {
    // Asking for the state already in force does nothing, so a repeated call does not hide a text
    // the user has revealed.
    if (obscurable && !_toggle) {
        _toggle = new IconButton(icons::visibilityOff, QString(), _box, 20, colors::muted);
        // Tab reaches the button, but a click on it leaves the focus in the text.
        _toggle->setFocusPolicy(Qt::TabFocus);
        static_cast<QHBoxLayout*>(_box->layout())->addWidget(_toggle);
        connect(_toggle, &QToolButton::clicked, this, [this] { setObscured(!_obscured); });
        // Comes after _toggle is set, because setObscured() also gives the button its glyph and
        // tooltip.
        setObscured(true);
    } else if (!obscurable && _toggle) {
        delete _toggle;
        _toggle = nullptr;
        _obscured = false;
        _input->setEchoMode(QLineEdit::Normal);
    }
}

void TextField::setObscured(bool obscured) {
    _obscured = obscured;
    _input->setEchoMode(obscured ? QLineEdit::Password : QLineEdit::Normal);
    if (_toggle) {
        // Hidden text shows the crossed-out eye; shown text the open eye.
        _toggle->setGlyph(obscured ? icons::visibilityOff : icons::visibility);
        const QString tip = obscured ? QStringLiteral("Show password") : QStringLiteral("Hide password");
        _toggle->setToolTip(tip);
        _toggle->setAccessibleName(tip);
    }
}

bool TextField::validate() {
    // Without a validator the field passes, and an error set from outside is cleared.
    setErrorText(_validator ? _validator(_input->text()) : std::nullopt);
    return !_error;
}

bool TextField::validateAll(std::initializer_list<TextField*> fields) {
    TextField* firstFailed = nullptr;
    // validate() stands first in the condition so that it still runs for the fields after a failed
    // one.
    for (TextField* field : fields)
        if (!field->validate() && !firstFailed)
            firstFailed = field;
    if (firstFailed)
        firstFailed->_input->setFocus(Qt::OtherFocusReason);
    return firstFailed == nullptr;
}

void TextField::setErrorText(const std::optional<QString>& message) {
    _error = message;
    _box->setError(message.has_value());
    updateMessageLine();
}

QString TextField::errorText() const {
    return _error.value_or(QString());
}

void TextField::updateMessageLine() {
    showFieldMessage(_message, _error, _help);
}

} // namespace velmor::ui
