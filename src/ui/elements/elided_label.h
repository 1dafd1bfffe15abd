#pragma once
// ElidedLabel: a text that wraps at word boundaries onto at most a given number of
// lines and ends the last one with an ellipsis when the text does not fit. The full
// text stays available (text(), and the tooltip while it is cut).
//
// Reports a height for each width, so layouts give it exactly the lines it needs.
// A UI-thread widget like any other.

#include <QColor>
#include <QWidget>

namespace velmor::ui {

class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    // maxLines 0: as many lines as the text needs.
    explicit ElidedLabel(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return _text; }
    void setMaxLines(int maxLines);
    // Line height as a multiple of the font's natural line height (1.0 default).
    void setLineHeight(double factor);
    void setColor(const QColor& color);
    const QColor& color() const { return _color; }
    void setAlignment(Qt::Alignment alignment);

    // Whether the text was cut at the current width.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    struct Lines {
        QStringList lines;
        bool elided = false;
    };
    // Laid out lines for a width; the last width's result is kept, since layouts ask
    // for the same width many times.
    const Lines& layoutLines(int width) const;
    Lines computeLines(int width) const;
    int lineStep() const;
    void textChanged();

    QString _text;
    int _maxLines;
    double _lineHeight = 1.0;
    QColor _color;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignTop;
    mutable int _cachedWidth = -1;
    mutable Lines _cachedLines;
};

} // namespace velmor::ui
