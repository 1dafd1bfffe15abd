#include "ui/screens/transfer_queue_view.h"

#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/theme/theme.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor::ui {

using Status = TransferState::Status;

class TransferQueueView::Row : public QWidget {
public:
    Row(TransferQueueView* view, quint64 id, QWidget* parent) : QWidget(parent), _id(id) {
        setObjectName(QStringLiteral("transferRow"));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 4, 8, 4);
        layout->setSpacing(10);
        _glyph = new IconLabel(icons::download, 18, colors::muted, this);
        layout->addWidget(_glyph);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        _name = new QLabel(this);
        _name->setFont(uiFont(13, QFont::Medium));
        _detail = new QLabel(this);
        _detail->setObjectName(QStringLiteral("transferDetail"));
        _detail->setFont(uiFont(12));
        setTextColor(_detail, colors::muted);
        _bar = new QProgressBar(this);
        _bar->setTextVisible(false);
        _bar->setFixedHeight(4);
        texts->addWidget(_name);
        texts->addWidget(_bar);
        texts->addWidget(_detail);
        layout->addLayout(texts, 1);
        _action = new IconButton(icons::close, QStringLiteral("Cancel"), this, 18);
        _action->setObjectName(QStringLiteral("transferAction"));
        layout->addWidget(_action);
        QObject::connect(_action, &QToolButton::clicked, this, [this, view] {
            if (!view->_client)
                return;
            if (_retry)
                view->_client->retry(_id);
            else
                view->_client->cancel(_id);
        });
    }

    void show(const TransferState& s) {
        const bool upload = s.request.direction == TransferRequest::Direction::Upload;
        const QString name = upload ? QFileInfo(s.request.localPath).fileName()
                                    : QString::fromUtf8(remoteName(s.request.remotePath));
        _glyph->setGlyph(upload ? QStringLiteral("\ue2c6") : icons::download); // upload / download
        _name->setText(name);
        _detail->setText(TransferQueueView::progressText(s));
        setTextColor(_detail, s.status == Status::Failed ? colors::error : colors::muted);
        if (s.totalBytes > 0) {
            _bar->setRange(0, 1000);
            _bar->setValue(int(double(s.doneBytes) * 1000.0 / double(s.totalBytes)));
        } else {
            _bar->setRange(0, s.status == Status::Running ? 0 : 1000); // busy while a folder is walked
            _bar->setValue(s.finished() ? 1000 : 0);
        }
        _bar->setVisible(!s.finished());
        _retry = s.status == Status::Failed || s.status == Status::Cancelled;
        _action->setGlyph(_retry ? icons::autorenew : icons::close);
        _action->setToolTip(_retry ? QStringLiteral("Retry") : QStringLiteral("Cancel"));
        _action->setVisible(s.status != Status::Done && s.status != Status::Skipped);
    }

private:
    quint64 _id;
    bool _retry = false;
    IconLabel* _glyph;
    QLabel* _name;
    QLabel* _detail;
    QProgressBar* _bar;
    IconButton* _action;
};

TransferQueueView::TransferQueueView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transferQueue"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("Transfers"), this);
    title->setFont(uiFont(13, QFont::DemiBold));
    outer->addWidget(title);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    _rows = new QVBoxLayout(holder);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(2);
    _empty = new QLabel(QStringLiteral("No transfers"), holder);
    setTextColor(_empty, colors::muted);
    _rows->addWidget(_empty);
    _rows->addStretch(1);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);
}

void TransferQueueView::setClient(SftpClient* client) {
    _client = client;
}

int TransferQueueView::rowCount() const {
    return int(_byId.size());
}

void TransferQueueView::update(const TransferState& state) {
    Row* row = _byId.value(state.id);
    if (!row) {
        row = new Row(this, state.id, _rows->parentWidget());
        _rows->insertWidget(_rows->count() - 1, row);
        _byId.insert(state.id, row);
    }
    row->show(state);
    _empty->setVisible(_byId.isEmpty());
}

void TransferQueueView::showAll(const QList<TransferState>& states) {
    for (const TransferState& s : states)
        update(s);
}

QString TransferQueueView::progressText(const TransferState& s) {
    const auto amount = [&] {
        if (s.totalBytes >= 0)
            return QStringLiteral("%1 of %2").arg(sizeText(quint64(s.doneBytes)), sizeText(quint64(s.totalBytes)));
        return QStringLiteral("%1 files · %2").arg(s.filesDone).arg(sizeText(quint64(s.doneBytes)));
    };
    switch (s.status) {
    case Status::Queued:
        return QStringLiteral("Waiting");
    case Status::Conflict:
        return QStringLiteral("Already exists: waiting for your choice");
    case Status::Running: {
        QString text = amount();
        if (s.bytesPerSecond > 0)
            text += QStringLiteral(" · %1/s").arg(sizeText(quint64(s.bytesPerSecond)));
        const qint64 left = s.secondsLeft();
        if (left >= 0)
            text += left < 60 ? QStringLiteral(" · %1 s left").arg(left)
                              : QStringLiteral(" · %1 min left").arg((left + 59) / 60);
        return text;
    }
    case Status::Done:
        return QStringLiteral("Done · ") + amount();
    case Status::Skipped:
        return QStringLiteral("Skipped");
    case Status::Failed:
        return s.error.isEmpty() ? QStringLiteral("Failed") : s.error;
    case Status::Cancelled:
        return QStringLiteral("Cancelled");
    }
    return {};
}

} // namespace velmor::ui
