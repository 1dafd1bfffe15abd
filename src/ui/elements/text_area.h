#pragma once
// TextArea: a labelled multi-line text field of the theme — a label row (the label at
// the left, optional small actions at the right), a filled, rounded box that grows with
// its text between a minimum and a maximum number of lines (scrolling beyond that),
// and one line beneath for a help text or, after a failed validation, the error
// message in the error colour. Tab moves focus on instead of typing a tab.
//
// Validation works as in TextField: only when asked, the message stays until the next
// validation.
//
// A maskable area hides its text behind a row of bullets while masked and not empty:
// the text can then be neither seen, selected nor edited, and a reveal button in the
// label row flips the mask (an open eye "Reveal <what>" while masked, a crossed-out
// eye "Hide <what>" while shown). An empty area always shows its editor, so text can
// be typed or pasted into it; text pasted or dropped into an empty maskable area is
// masked at once. Emptying the area ends the mask.

#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPlainTextEdit;

namespace velmor::ui {

class IconButton;

class TextArea : public QWidget {
    Q_OBJECT

public:
    using Validator = std::function<std::optional<QString>(const QString& text)>;

    explicit TextArea(const QString& label, QWidget* parent = nullptr);

    // Typing and pasting stop at this many characters (UTF-16 code units) unless an
    // area sets its own limit; text beyond it is not taken in.
    static constexpr int DefaultMaxLength = 64 * 1024;

    QPlainTextEdit* input() const { return _input; }
    QString text() const;
    // A text longer than the limit is shown whole: the limit bounds what the user adds,
    // it never cuts a stored value short.
    void setText(const QString& text);
    void setMaxLength(int length);
    int maxLength() const { return _maxLength; }
    QString label() const;

    void setHint(const QString& hint);
    QString hint() const;
    // Font of the text (and of the hint).
    void setTextFont(const QFont& font);
    // The box is as high as its text needs, between these numbers of lines.
    void setLineRange(int minLines, int maxLines);
    // How lines wrap (default: at word boundaries where possible). Keys and other long
    // runs without spaces read better wrapped anywhere.
    void setWrapAnywhere(bool anywhere);
    // Visual lines the text takes at the current width (at least 1).
    int visualLines() const;

    void setHelpText(const QString& help);
    QString helpText() const;
    bool helpVisible() const;

    // A widget at the right end of the label row (after those added before).
    void addLabelAction(QWidget* widget);

    // Adds the reveal button; `what` completes its tooltips ("private key").
    void setMaskable(const QString& what);
    void setMasked(bool masked);
    bool isMasked() const { return _masked; }
    // True while the text itself is on screen (not masked, or empty).
    bool textShown() const;
    IconButton* revealButton() const { return _reveal; }

    void setValidator(Validator validator) { _validator = std::move(validator); }
    bool validate();
    void setErrorText(const std::optional<QString>& message);
    QString errorText() const;

    void setReadOnly(bool readOnly);

signals:
    void textChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateHeight();
    void updateMask();
    void updateMessageLine();
    // Removes what the last edit added beyond the limit; true when it removed anything.
    bool trimToLimit();

    QLabel* _label;
    QHBoxLayout* _labelRow;
    QPlainTextEdit* _input;
    QLabel* _maskView;
    QLabel* _message;
    IconButton* _reveal = nullptr;
    QString _what;
    QString _help;
    std::optional<QString> _error;
    Validator _validator;
    int _maxLength = DefaultMaxLength;
    // The limit in force: the larger of _maxLength and the text last set by setText.
    int _limit = DefaultMaxLength;
    // Where the document's last change put its added characters.
    int _addedFrom = 0;
    int _addedTo = 0;
    int _minLines = 3;
    int _maxLines = 8;
    bool _masked = false;
};

} // namespace velmor::ui
