/*
 * Builds the common skeleton of a dialog and hands back pointers to its parts, which the caller
 * then fills with content and buttons. The dialog's size is tied to its layout, so it follows
 * whatever is added or hidden later. In a scrolling frame the scroll area reports its content's
 * height up to a limit, and passes on content changes so that the dialog resizes too.
 */
#include "ui/elements/dialog_frame.h"

#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

// A scroll area as tall as its content, up to a share of the window it opens over.
class FittingScrollArea final : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    // With content 900 high and a limit of 600 the hint is 600 and the rest scrolls; content 300
    // high gets exactly 300.
    QSize sizeHint() const override {
        if (!widget())
            return QScrollArea::sizeHint();
        const QSize content = widget()->sizeHint().expandedTo(widget()->minimumSize());
        return {width(), qMin(content.height(), maxHeight())};
    }

protected:
    // The event is only observed, then handed on to the base class. Without updateGeometry() the
    // dialog's layout would keep using the old height hint.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The content changed its size (fields appeared or grew): let the dialog follow.
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }

private:
    // Measures the top-level window of the dialog's parent, or the screen when there is no such
    // window or it has no height yet. A window 800 high allows 600; one 400 high would leave 200,
    // so the floor of 240 applies.
    int maxHeight() const {
        const QWidget* anchor =
            window() && window()->parentWidget() ? window()->parentWidget()->window() : nullptr;
        int available = anchor ? anchor->height() : 0;
        if (available <= 0 && screen())
            available = screen()->availableGeometry().height();
        // Room for the title and the buttons around the content.
        return qMax(240, available - 200);
    }
};

} // namespace

DialogFrame makeDialogFrame(QDialog* dialog, const QString& title, int contentWidth, bool scrolling) {
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    // Keeps the dialog at its layout's size hint, so the user cannot resize it and it grows or
    // shrinks with its content.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* titleLabel = new TextLabel(title, dialog);
    titleLabel->setObjectName(QStringLiteral("dialogTitle"));
    titleLabel->setFont(uiFont(20, QFont::DemiBold));
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);

    // Created without a parent; one of the two branches below gives it an owner.
    auto* content = new QWidget;
    content->setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    QScrollArea* scroll = nullptr;
    if (scrolling) {
        scroll = new FittingScrollArea(dialog);
        // Room for the content and, when it scrolls, the bar beside it.
        scroll->setFixedWidth(contentWidth + scroll->verticalScrollBar()->sizeHint().width() + 4);
        // The content's column must already be installed here, as QScrollArea expects a widget's
        // layout to be set before the widget is handed over.
        scroll->setWidget(content);
        content->installEventFilter(scroll);
        layout->addWidget(scroll);
    } else {
        content->setParent(dialog);
        layout->addWidget(content);
    }

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch();
    layout->addSpacing(4);
    layout->addLayout(actions);
    return {titleLabel, content, column, actions, scroll};
}

QLabel* makeMutedText(const QString& text, QWidget* parent, double pixelSize) {
    auto* label = new TextLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(uiFont(pixelSize));
    setTextColor(label, colors::muted);
    return label;
}

} // namespace velmor::ui
