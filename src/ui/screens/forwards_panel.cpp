#include "ui/screens/forwards_panel.h"

#include "ui/elements/elided_label.h"
#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

const QColor kPanelBackground{0x0A, 0x11, 0x1A};
const QColor kGreen{0x2B, 0xD9, 0xB8};
const QString kDot = QStringLiteral("\ue061"); // Material "fiber_manual_record"

QColor stateColor(SshForwardStatus::State state) {
    switch (state) {
    case SshForwardStatus::State::Starting:
        return colors::amber;
    case SshForwardStatus::State::Active:
        return kGreen;
    case SshForwardStatus::State::Failed:
        return colors::error;
    case SshForwardStatus::State::Stopped:
        break;
    }
    return colors::muted;
}

} // namespace

ForwardsPanel::ForwardsPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("forwardsPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 6, 12, 6);
    column->setSpacing(2);
    hide();
}

QString ForwardsPanel::describe(const SshForwardStatus& status) {
    switch (status.state) {
    case SshForwardStatus::State::Starting:
        return QStringLiteral("Starting\u2026");
    case SshForwardStatus::State::Active:
        if (status.connections == 1)
            return QStringLiteral("Active \u00b7 1 connection");
        if (status.connections > 1)
            return QStringLiteral("Active \u00b7 %1 connections").arg(status.connections);
        return QStringLiteral("Active");
    case SshForwardStatus::State::Failed:
        return status.message;
    case SshForwardStatus::State::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

void ForwardsPanel::setForwards(const QList<PortForward>& forwards) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    for (const Row& row : std::as_const(_rows)) {
        delete row.dot->parentWidget();
    }
    _rows.clear();
    _forwards = forwards;
    _statuses = QList<SshForwardStatus>(forwards.size());
    _elsewhere = QList<bool>(forwards.size(), false);
    for (int i = 0; i < forwards.size(); ++i) {
        _statuses[i].state = SshForwardStatus::State::Stopped;
        auto* line = new QWidget(this);
        line->setObjectName(QStringLiteral("forwardRow%1").arg(i));
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 2, 0, 2);
        row->setSpacing(10);
        Row r;
        r.dot = new IconLabel(kDot, 10, colors::muted, line);
        r.what = new ElidedLabel(forwards[i].summary(), 1, line);
        r.what->setFont(monoFont(12.5));
        r.what->setColor(colors::onSurface);
        r.state = new ElidedLabel(QString(), 2, line);
        r.state->setObjectName(QStringLiteral("forwardState"));
        r.state->setFont(uiFont(12.5));
        row->addWidget(r.dot, 0, Qt::AlignVCenter);
        row->addWidget(r.what, 2, Qt::AlignVCenter);
        row->addWidget(r.state, 3, Qt::AlignVCenter);
        column->addWidget(line);
        _rows.append(r);
        show(i);
    }
    setVisible(!forwards.isEmpty());
}

void ForwardsPanel::setStatus(int index, const SshForwardStatus& status) {
    if (index < 0 || index >= _statuses.size())
        return;
    _statuses[index] = status;
    _elsewhere[index] = false;
    show(index);
}

void ForwardsPanel::setServedElsewhere(int index, bool elsewhere) {
    if (index < 0 || index >= _statuses.size())
        return;
    _elsewhere[index] = elsewhere;
    show(index);
}

void ForwardsPanel::setAll(SshForwardStatus::State state, bool clearFailures) {
    for (int i = 0; i < _statuses.size(); ++i) {
        if (_elsewhere[i] || (_statuses[i].state == SshForwardStatus::State::Failed && !clearFailures))
            continue;
        SshForwardStatus s;
        s.state = state;
        _statuses[i] = s;
        show(i);
    }
}

QString ForwardsPanel::stateText(int index) const {
    return _rows.at(index).state->text();
}

void ForwardsPanel::show(int index) {
    const SshForwardStatus& s = _statuses.at(index);
    const Row& r = _rows.at(index);
    if (_elsewhere.at(index)) {
        // Not a fault: the port is listened on, by the host's other session.
        r.dot->setColor(colors::muted);
        r.state->setText(QStringLiteral("Served by another session"));
        r.state->setColor(colors::muted);
        update();
        return;
    }
    const QColor color = stateColor(s.state);
    r.dot->setColor(color);
    r.state->setText(describe(s));
    r.state->setColor(s.state == SshForwardStatus::State::Failed ? colors::error : colors::muted);
    // A remote forward on port 0 shows the port the server chose.
    const PortForward& f = _forwards.at(index);
    if (s.boundPort > 0 && s.boundPort != f.bindPort) {
        PortForward shown = f;
        shown.bindPort = s.boundPort;
        r.what->setText(shown.summary());
    }
    update();
}

void ForwardsPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kPanelBackground);
    p.fillRect(QRect(0, height() - 1, width(), 1), colors::border);
}

} // namespace velmor::ui
