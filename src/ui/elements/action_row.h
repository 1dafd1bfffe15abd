#pragma once
// ActionRow: one row of a card — a leading icon, a title with an optional subtitle
// under it, and an optional widget at the right end (a spinner, a count, a chevron).
// A clickable row takes focus, highlights on hover and emits clicked() on a click or
// on Enter/Space; a row that is not clickable ignores both.

#include "ui/elements/clickable.h"

#include <QColor>

class QHBoxLayout;

namespace velmor::ui {

class ElidedLabel;
class IconLabel;

class ActionRow : public Clickable {
    Q_OBJECT

public:
    ActionRow(const QString& glyph, const QString& title, const QString& subtitle = {},
              QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString title() const;
    QString subtitle() const;
    void setIconColor(const QColor& color);
    void setTitleColor(const QColor& color);
    // Replaces the widget at the right end (nullptr removes it); the row owns it.
    void setTrailing(QWidget* widget);
    QWidget* trailing() const { return _trailing; }

    ElidedLabel* titleLabel() const { return _title; }
    ElidedLabel* subtitleLabel() const { return _subtitle; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    IconLabel* _icon;
    ElidedLabel* _title;
    ElidedLabel* _subtitle;
    QHBoxLayout* _row;
    QWidget* _trailing = nullptr;
};

} // namespace velmor::ui
