#pragma once
// TextField: a labelled single-line text field of the theme — the label above, a
// filled box with rounded corners (an optional leading icon, the text, and for
// passwords a show/hide button at the end), and one line beneath for a help text or,
// after a failed validation, the error message in the error colour.
//
// Validation runs only when asked (validate(), validateAll()): forms call it on
// submit, never while the user types. An error stays shown until the next
// validation. Enter in the field emits submitted().

#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>

class QLabel;
class QLineEdit;

namespace velmor::ui {

class IconButton;
class IconLabel;
class FieldBox;

class TextField : public QWidget {
    Q_OBJECT

public:
    // Returns the message to show under the field, or none when the text is fine.
    using Validator = std::function<std::optional<QString>(const QString& text)>;

    explicit TextField(const QString& label, QWidget* parent = nullptr);

    // Typing and pasting stop at this many characters (UTF-16 code units) unless a
    // field sets its own limit.
    static constexpr int DefaultMaxLength = 1024;

    QLineEdit* input() const { return _input; }
    QString text() const;
    // A text longer than the limit is shown whole: the limit bounds what the user adds,
    // it never cuts a stored value short.
    void setText(const QString& text);
    void setMaxLength(int length);
    int maxLength() const { return _maxLength; }
    QString label() const;

    void setHint(const QString& hint);
    void setLeadingIcon(const QString& glyph);
    // A muted line under the field; an error message takes its place while shown.
    void setHelpText(const QString& help);
    QString helpText() const;
    bool helpVisible() const;

    // Makes this a secret field: the text is shown as dots and a button at the end
    // toggles between hidden and shown (crossed-out eye while hidden).
    void setObscurable(bool obscurable);
    bool isObscured() const { return _obscured; }
    void setObscured(bool obscured);
    IconButton* obscureToggle() const { return _toggle; }

    void setValidator(Validator validator) { _validator = std::move(validator); }
    // Runs the validator and shows or clears its message; true when the text passes.
    bool validate();
    // Validates every field (all messages appear at once) and puts the keyboard focus
    // in the first one that failed; true when all pass.
    static bool validateAll(std::initializer_list<TextField*> fields);

    void setErrorText(const std::optional<QString>& message);
    // The message shown under the field, or an empty text.
    QString errorText() const;

signals:
    // Enter was pressed in the field.
    void submitted();

private:
    void updateMessageLine();

    QLabel* _label;
    FieldBox* _box;
    IconLabel* _icon = nullptr;
    QLineEdit* _input;
    IconButton* _toggle = nullptr;
    QLabel* _message;
    QString _help;
    std::optional<QString> _error;
    bool _obscured = false;
    int _maxLength = DefaultMaxLength;
    Validator _validator;
};

// The rounded, filled box that holds a field's contents; draws the idle, focused,
// error and focused-with-error borders of the theme. Focus is that of `focusSource`.
class FieldBox : public QWidget {
    Q_OBJECT

public:
    explicit FieldBox(QWidget* parent = nullptr);
    void setFocusSource(QWidget* source);
    void setError(bool error);
    bool hasError() const { return _error; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _source = nullptr;
    bool _error = false;
};

} // namespace velmor::ui
