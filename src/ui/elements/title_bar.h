#pragma once
// TitleBar: the bar at the top of every screen — an optional back button or logo,
// the title (left-aligned, 19 px, weight 600), and action buttons at the right. Drawn
// on the window background, with no shadow or divider.

#include <QWidget>
#include <functional>

class QHBoxLayout;
class QLabel;

namespace velmor::ui {

class IconButton;

class TitleBar : public QWidget {
    Q_OBJECT

public:
    explicit TitleBar(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;
    // A widget before the title (the logo), followed by a 12-pixel gap.
    void setLeading(QWidget* widget);
    // A back button (arrow, tooltip "Back") before the title.
    IconButton* addBackButton(std::function<void()> onBack);
    // An action button at the right end, after those added before.
    void addAction(QWidget* action);

private:
    QHBoxLayout* _row;
    QLabel* _title;
    int _leadingCount = 0;
};

// Escape and the platform's Back keys call `close` while focus is inside `screen`
// (or nowhere in particular while it is the visible page of the window). For the
// screens opened on top of others.
void addCloseShortcuts(QWidget* screen, std::function<void()> close);

} // namespace velmor::ui
