#include "ui/elements/text_area.h"

#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>

namespace velmor::ui {

namespace {

// Padding and border of the box as the style sheet draws it (10 + 1 idle, 9 + 2
// focused), on each side.
constexpr int kBoxFrame = 11;

const QString kBullets = QString(24, QChar(0x2022));

// The editor of the area: tells when text arrives by paste or drop into an empty box.
class PasteAwareEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    std::function<void()> pastedIntoEmpty;

protected:
    void insertFromMimeData(const QMimeData* source) override {
        const bool wasEmpty = document()->isEmpty();
        QPlainTextEdit::insertFromMimeData(source);
        if (wasEmpty && !document()->isEmpty() && pastedIntoEmpty)
            pastedIntoEmpty();
    }
};

} // namespace

TextArea::TextArea(const QString& label, QWidget* parent)
    : QWidget(parent), _label(new TextLabel(label, this)), _input(new PasteAwareEdit(this)),
      _maskView(new TextLabel(this)), _message(new TextLabel(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _labelRow = new QHBoxLayout;
    _labelRow->setContentsMargins(0, 0, 0, 0);
    _labelRow->setSpacing(2);
    _label->setFont(uiFont(13, QFont::Medium));
    setTextColor(_label, colors::muted);
    _label->setBuddy(_input);
    _labelRow->addWidget(_label, 1, Qt::AlignBottom);
    column->addLayout(_labelRow);
    column->addSpacing(7);

    _input->setAccessibleName(label);
    _input->setTabChangesFocus(true);
    _input->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _input->setFont(uiFont(15));
    _input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(_input);

    _maskView->setObjectName(QStringLiteral("maskedText"));
    _maskView->setText(kBullets);
    _maskView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _maskView->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 12px; "
                                            "padding: 14px 16px; color: %3;")
                                 .arg(css(colors::fieldFill), css(colors::border), css(colors::onSurface)));
    _maskView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _maskView->hide();
    column->addWidget(_maskView);

    _message->setFont(uiFont(12));
    _message->setWordWrap(true);
    _message->setContentsMargins(16, 6, 4, 0);
    _message->hide();
    column->addWidget(_message);

    // A secret pasted into a maskable area goes under the mask at once: it is on screen
    // only when the user reveals it, as a stored one is.
    static_cast<PasteAwareEdit*>(_input)->pastedIntoEmpty = [this] {
        if (_reveal)
            setMasked(true);
    };

    setFocusProxy(_input);
    connect(_input->document(), &QTextDocument::contentsChange, this, [this](int position, int, int added) {
        _addedFrom = position;
        _addedTo = position + added;
    });
    connect(_input, &QPlainTextEdit::textChanged, this, [this] {
        // Trimming changes the text again, and that change does the rest.
        if (trimToLimit())
            return;
        // Emptying the area ends the mask: what is typed next is the user's own.
        if (_input->document()->isEmpty())
            _masked = false;
        updateHeight();
        updateMask();
        emit textChanged();
    });
    updateHeight();
}

QString TextArea::text() const {
    return _input->toPlainText();
}

void TextArea::setText(const QString& text) {
    _limit = qMax(_maxLength, int(text.size()));
    _input->setPlainText(text);
}

void TextArea::setMaxLength(int length) {
    _maxLength = length;
    _limit = qMax(length, int(text().size()));
}

bool TextArea::trimToLimit() {
    QTextDocument* document = _input->document();
    // The document counts one paragraph separator more than the text has.
    const int excess = document->characterCount() - 1 - _limit;
    if (excess <= 0)
        return false;
    // What the last edit added goes first, from its end; the text held before stays.
    const int to = qBound(0, _addedTo, document->characterCount() - 1);
    const int from = qMax(qBound(0, _addedFrom, to), to - excess);
    if (from == to)
        return false;
    QTextCursor cursor(document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    return true;
}

QString TextArea::label() const {
    return _label->text();
}

void TextArea::setHint(const QString& hint) {
    _input->setPlaceholderText(hint);
}

QString TextArea::hint() const {
    return _input->placeholderText();
}

void TextArea::setTextFont(const QFont& font) {
    _input->setFont(font);
    _maskView->setFont(font);
    updateHeight();
}

void TextArea::setLineRange(int minLines, int maxLines) {
    _minLines = qMax(1, minLines);
    _maxLines = qMax(_minLines, maxLines);
    updateHeight();
}

void TextArea::setWrapAnywhere(bool anywhere) {
    _input->setWordWrapMode(anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    updateHeight();
}

int TextArea::visualLines() const {
    const QFontMetricsF fm(_input->font());
    const double margin = 2 * _input->document()->documentMargin();
    const double width = qMax(1.0, _input->viewport()->width() - margin);
    int lines = 0;
    // Wrapping keeps whole words where it can; counting by advance is close enough to
    // size the box (it scrolls past the maximum anyway).
    for (QTextBlock block = _input->document()->begin(); block.isValid(); block = block.next())
        lines += qMax(1, static_cast<int>(std::ceil(fm.horizontalAdvance(block.text()) / width)));
    return qMax(1, lines);
}

void TextArea::updateHeight() {
    const int lines = std::clamp(visualLines(), _minLines, _maxLines);
    const QFontMetrics fm(_input->font());
    const int height = lines * fm.lineSpacing() +
                       static_cast<int>(std::ceil(2 * _input->document()->documentMargin())) + 2 * kBoxFrame;
    if (_input->height() != height || _input->minimumHeight() != height)
        _input->setFixedHeight(height);
    _maskView->setFixedHeight(qMin(height, fm.lineSpacing() + 2 * 15));
}

void TextArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateHeight();
}

void TextArea::setHelpText(const QString& help) {
    _help = help;
    updateMessageLine();
}

QString TextArea::helpText() const {
    return _help;
}

bool TextArea::helpVisible() const {
    return !_error && !_help.isEmpty() && _message->isVisibleTo(this);
}

void TextArea::addLabelAction(QWidget* widget) {
    widget->setParent(this);
    _labelRow->addWidget(widget, 0, Qt::AlignVCenter);
}

void TextArea::setMaskable(const QString& what) {
    _what = what;
    if (!_reveal) {
        _reveal = new IconButton(icons::visibility, QString(), this, 18, colors::muted);
        _reveal->setObjectName(QStringLiteral("revealButton"));
        // The first action at the right, before any added earlier.
        _labelRow->insertWidget(1, _reveal, 0, Qt::AlignVCenter);
        connect(_reveal, &QToolButton::clicked, this, [this] { setMasked(!_masked); });
    }
    updateMask();
}

void TextArea::setMasked(bool masked) {
    // A mask covers text that is there; an empty area stays open for typing.
    _masked = masked && !_input->document()->isEmpty();
    updateMask();
}

bool TextArea::textShown() const {
    return !_masked || _input->document()->isEmpty();
}

void TextArea::updateMask() {
    const bool hide = !textShown();
    if (hide && _input->hasFocus())
        (_reveal ? static_cast<QWidget*>(_reveal) : this)->setFocus(Qt::OtherFocusReason);
    _input->setVisible(!hide);
    _maskView->setVisible(hide);
    if (_reveal) {
        _reveal->setVisible(!_input->document()->isEmpty());
        // Hidden text offers the open eye (reveal), shown text the crossed-out one.
        _reveal->setGlyph(_masked ? icons::visibility : icons::visibilityOff);
        const QString tip = (_masked ? QStringLiteral("Reveal ") : QStringLiteral("Hide ")) + _what;
        _reveal->setToolTip(tip);
        _reveal->setAccessibleName(tip);
    }
}

bool TextArea::validate() {
    setErrorText(_validator ? _validator(text()) : std::nullopt);
    return !_error;
}

void TextArea::setErrorText(const std::optional<QString>& message) {
    _error = message;
    setFieldError(_input, message.has_value());
    updateMessageLine();
}

QString TextArea::errorText() const {
    return _error.value_or(QString());
}

void TextArea::setReadOnly(bool readOnly) {
    _input->setReadOnly(readOnly);
}

void TextArea::updateMessageLine() {
    showFieldMessage(_message, _error, _help);
}

} // namespace velmor::ui
