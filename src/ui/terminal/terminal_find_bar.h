#pragma once
// The small find bar that TerminalView shows over its top-right corner (Ctrl+Shift+F):
// a search field, the hit count, previous/next buttons and a close button. Enter finds
// the next older hit, Shift+Enter the next newer one, Escape closes the bar.
// Owned by its TerminalView (Qt parent); UI thread only.

#include <QFrame>

class QLabel;
class QLineEdit;

namespace velmor::ui {

class TerminalFindBar : public QFrame {
    Q_OBJECT

public:
    explicit TerminalFindBar(QWidget* parent);

    QString text() const;
    void setText(const QString& text); // without emitting queryChanged
    void activate();                   // shows the bar and focuses the field, its text selected
    void setResult(int current, int total);

signals:
    void queryChanged(const QString& text);
    void next(bool older);
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* _edit;
    QLabel* _count;
};

} // namespace velmor::ui
