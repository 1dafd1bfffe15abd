#pragma once
// IconButton: a round, frameless button showing one icon glyph (title-bar actions,
// per-card actions). It can turn busy: the glyph is replaced by a small circular
// spinner and presses are ignored.

#include <QColor>
#include <QToolButton>

namespace velmor::ui {

class Spinner;

class IconButton : public QToolButton {
    Q_OBJECT

public:
    IconButton(const QString& glyph, const QString& tooltip, QWidget* parent = nullptr, int iconSize = 22,
               const QColor& color = {});

    void setGlyph(const QString& glyph, const QColor& color = {});
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    bool spinnerVisible() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString _glyph;
    QColor _color;
    bool _busy = false;
    Spinner* _spinner = nullptr;
};

} // namespace velmor::ui
