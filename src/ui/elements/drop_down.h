#pragma once
// DropDown: a combo box drawn like the theme's text fields (filled, rounded, blue
// border while focused) with an expand glyph at the end. Entries carry a value
// (Qt::UserRole) next to their text; choosing one with mouse or keyboard emits
// QComboBox::activated as usual.

#include <QComboBox>

namespace velmor::ui {

class DropDown : public QComboBox {
    Q_OBJECT

public:
    explicit DropDown(QWidget* parent = nullptr);

    // Replaces the entries; `values` are stored under Qt::UserRole, one per text.
    void setEntries(const QStringList& texts, const QStringList& values);
    // The value of the shown entry.
    QString currentValue() const;
    // Shows the entry with this value; returns false (showing nothing new) when no
    // entry has it.
    bool selectValue(const QString& value);

protected:
    void paintEvent(QPaintEvent*) override;
};

} // namespace velmor::ui
