#pragma once
// The port forwards of a terminal session: one row per forward of the host, under the
// connection strip, with what it forwards and where it stands ("Starting…",
// "Active · 2 connections", "Stopped", the sentence saying why it failed, or "Served by
// another session" while another session of the host listens for it). Hidden when the
// host has no forwards. UI thread only; it shows what it is told and decides nothing.

#include "models/host.h"
#include "ssh/ssh_session.h"

#include <QList>
#include <QWidget>

namespace velmor::ui {

class ElidedLabel;
class IconLabel;

class ForwardsPanel final : public QWidget {
    Q_OBJECT
public:
    explicit ForwardsPanel(QWidget* parent = nullptr);

    // Replaces the rows; every forward starts as Stopped.
    void setForwards(const QList<PortForward>& forwards);
    // The forward's state in this session (it is no longer served elsewhere).
    void setStatus(int index, const SshForwardStatus& status);
    // Every forward that is not failed becomes `state` (Starting for a new attempt,
    // Stopped once the connection has ended); a failure stays until the next attempt
    // when `clearFailures`. A forward served elsewhere stays so.
    void setAll(SshForwardStatus::State state, bool clearFailures);
    // Whether another session of the host serves the forward (then its row says so in
    // place of a state of this session's).
    void setServedElsewhere(int index, bool elsewhere);
    bool servedElsewhere(int index) const { return _elsewhere.at(index); }

    int count() const { return int(_statuses.size()); }
    const SshForwardStatus& status(int index) const { return _statuses.at(index); }
    // The state text of a row as shown.
    QString stateText(int index) const;

    static QString describe(const SshForwardStatus& status);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Row {
        IconLabel* dot;
        ElidedLabel* what;
        ElidedLabel* state;
    };
    void show(int index);

    QList<PortForward> _forwards;
    QList<SshForwardStatus> _statuses;
    QList<bool> _elsewhere;
    QList<Row> _rows;
};

} // namespace velmor::ui
