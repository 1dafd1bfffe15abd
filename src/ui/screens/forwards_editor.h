#pragma once
// The host editor's "Port forwarding" section: one card per forward with its kind
// (local, remote, dynamic SOCKS), the address and port to listen on, and, except for
// dynamic forwards, the host and port to reach; "Add forward" appends one and each
// card's delete button removes it. A forward keeps what the form does not show (keys
// of newer versions) from the record it was read from.
//
// UI thread only. forwards() validates every card at once, showing each problem under
// its field, and gives the list only when all pass.

#include "models/host.h"

#include <QList>
#include <QWidget>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace velmor::ui {

class ForwardsEditor final : public QWidget {
    Q_OBJECT
public:
    explicit ForwardsEditor(QWidget* parent = nullptr);

    void setForwards(const QList<PortForward>& forwards);
    // The forwards as typed, or none (with the messages shown) when a card is invalid.
    std::optional<QList<PortForward>> forwards();
    int count() const { return int(_cards.size()); }
    void addForward();
    void removeForward(int index);
    QPushButton* addButton() const { return _add; }

private:
    class Card;

    QVBoxLayout* _list;
    QList<Card*> _cards;
    QPushButton* _add;
};

} // namespace velmor::ui
