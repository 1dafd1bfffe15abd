#pragma once
// Card: a full-width rounded panel (surface colour, thin border) holding a column of
// rows. Rows sit 4 pixels inside the edge so their own rounded hover highlight
// stays within the card's corners. A card can also be one large button
// (setClickable): it then takes focus, highlights on hover and emits clicked() on a
// click or on Enter/Space.
//
// SectionLabel: the small upper-case heading above a group of cards.
// makeDivider: the thin line between the rows of a card.

#include "ui/elements/clickable.h"
#include "ui/elements/text_label.h"

class QVBoxLayout;

namespace velmor::ui {

class Card : public Clickable {
    Q_OBJECT

public:
    explicit Card(QWidget* parent = nullptr);

    // Appends a row; a divider goes between rows when asked for.
    void addRow(QWidget* row);
    void addDivider();
    QVBoxLayout* column() const { return _column; }

    // Border colour (default: the theme's border colour).
    void setBorderColor(const QColor& color);
    // Padding between the edge and the rows (default 4).
    void setPadding(int left, int top, int right, int bottom);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* _column;
    QColor _border;
};

// The title of a group: upper case, small, bold, spaced out, muted.
class SectionLabel : public TextLabel {
    Q_OBJECT

public:
    explicit SectionLabel(const QString& title, QWidget* parent = nullptr);
    // The title as given (the label shows it in upper case).
    const QString& title() const { return _title; }

private:
    QString _title;
};

// A horizontal 1-pixel divider in the border colour, inset on both sides.
QWidget* makeDivider(QWidget* parent, int inset = 16);

} // namespace velmor::ui
