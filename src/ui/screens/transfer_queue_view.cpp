#include "ui/screens/transfer_queue_view.h"

#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/text_label.h"
#include "ui/screens/file_prompts.h"
#include "ui/theme/theme.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace velmor::ui {

using Status = TransferState::Status;

namespace {

// The name a finished transfer was written under, when it is not the source's own
// ("keep both", or a remote name that is not UTF-8 saved under its marked one).
QString savedAs(const TransferState& s) {
    if (s.status != Status::Done || s.finalTarget.isEmpty())
        return {};
    const bool upload = s.request.direction == TransferRequest::Direction::Upload;
    const QString written =
        upload ? QString::fromUtf8(remoteName(s.finalTarget.toUtf8())) : QFileInfo(s.finalTarget).fileName();
    return written == TransferQueueView::nameOf(s) ? QString() : written;
}

} // namespace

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
        _name = new TextLabel(this);
        _name->setObjectName(QStringLiteral("transferName"));
        _name->setFont(uiFont(13, QFont::Medium));
        auto* detailLine = new QHBoxLayout;
        detailLine->setSpacing(8);
        _detail = new TextLabel(this);
        _detail->setObjectName(QStringLiteral("transferDetail"));
        _detail->setFont(uiFont(12));
        setTextColor(_detail, colors::muted);
        _notes = new QPushButton(QStringLiteral("Details"), this);
        _notes->setObjectName(QStringLiteral("transferNotesButton"));
        makeTextButton(_notes);
        _notes->setFont(uiFont(12, QFont::Medium));
        _notes->setCursor(Qt::PointingHandCursor);
        _notes->hide();
        detailLine->addWidget(_detail);
        detailLine->addWidget(_notes);
        detailLine->addStretch(1);
        _bar = new QProgressBar(this);
        _bar->setTextVisible(false);
        _bar->setFixedHeight(4);
        texts->addWidget(_name);
        texts->addWidget(_bar);
        texts->addLayout(detailLine);
        layout->addLayout(texts, 1);
        _action = new IconButton(icons::close, QStringLiteral("Cancel"), this, 18);
        _action->setObjectName(QStringLiteral("transferAction"));
        layout->addWidget(_action);
        _clear = new IconButton(icons::close, QStringLiteral("Clear"), this, 18);
        _clear->setObjectName(QStringLiteral("transferClear"));
        layout->addWidget(_clear);
        QObject::connect(_action, &QToolButton::clicked, this, [this, view] {
            if (!view->_client)
                return;
            if (_retry)
                view->_client->retry(_id);
            else
                view->_client->cancel(_id);
        });
        QObject::connect(_clear, &QToolButton::clicked, this, [this, view] {
            if (view->_client)
                view->_client->clear(_id);
        });
        QObject::connect(_notes, &QPushButton::clicked, this,
                         [this] { showTransferNotes(window(), TransferQueueView::nameOf(_state), _state); });
    }

    void show(const TransferState& s) {
        _state = s;
        const bool upload = s.request.direction == TransferRequest::Direction::Upload;
        _glyph->setGlyph(upload ? QStringLiteral("\ue2c6") : icons::download); // upload / download
        _name->setText(TransferQueueView::nameOf(s));
        _detail->setText(TransferQueueView::progressText(s));
        setTextColor(_detail, s.status == Status::Failed ? colors::error : colors::muted);
        if (s.totalBytes > 0) {
            _bar->setRange(0, 1000);
            // A file that grew while it was copied goes past its total.
            _bar->setValue(int(std::min(1000.0, double(s.doneBytes) * 1000.0 / double(s.totalBytes))));
        } else {
            _bar->setRange(0, s.status == Status::Running ? 0 : 1000); // busy while a folder is counted
            _bar->setValue(s.finished() ? 1000 : 0);
        }
        _bar->setVisible(!s.finished());
        _notes->setVisible(s.skippedEntries + s.renamedEntries > 0);
        _retry = s.status == Status::Failed || s.status == Status::Cancelled;
        _action->setGlyph(_retry ? icons::autorenew : icons::close);
        _action->setToolTip(_retry ? QStringLiteral("Retry") : QStringLiteral("Cancel"));
        _action->setVisible(s.status != Status::Done && s.status != Status::Skipped);
        _clear->setVisible(s.finished());
    }

    bool finished() const { return _state.finished(); }

private:
    quint64 _id;
    bool _retry = false;
    TransferState _state;
    IconLabel* _glyph;
    TextLabel* _name;
    TextLabel* _detail;
    QPushButton* _notes;
    QProgressBar* _bar;
    IconButton* _action;
    IconButton* _clear;
};

TransferQueueView::TransferQueueView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transferQueue"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QHBoxLayout;
    auto* title = new TextLabel(QStringLiteral("Transfers"), this);
    title->setFont(uiFont(13, QFont::DemiBold));
    _clearAll = new QPushButton(QStringLiteral("Clear finished"), this);
    _clearAll->setObjectName(QStringLiteral("clearFinished"));
    makeTextButton(_clearAll);
    _clearAll->setFont(uiFont(12, QFont::Medium));
    _clearAll->setCursor(Qt::PointingHandCursor);
    _clearAll->hide();
    connect(_clearAll, &QPushButton::clicked, this, [this] {
        if (_client)
            _client->clearFinished();
    });
    heading->addWidget(title);
    heading->addStretch(1);
    heading->addWidget(_clearAll);
    outer->addLayout(heading);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    _rows = new QVBoxLayout(holder);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(2);
    _empty = new TextLabel(QStringLiteral("No transfers"), holder);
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
    _refreshClearAll();
}

void TransferQueueView::remove(quint64 id) {
    if (Row* row = _byId.take(id))
        row->deleteLater();
    _empty->setVisible(_byId.isEmpty());
    _refreshClearAll();
}

void TransferQueueView::_refreshClearAll() {
    bool any = false;
    for (const Row* row : std::as_const(_byId))
        any = any || row->finished();
    _clearAll->setVisible(any);
}

void TransferQueueView::showAll(const QList<TransferState>& states) {
    for (const TransferState& s : states)
        update(s);
}

QString TransferQueueView::nameOf(const TransferState& s) {
    return s.request.direction == TransferRequest::Direction::Upload
               ? QFileInfo(s.request.localPath).fileName()
               : QString::fromUtf8(remoteName(s.request.remotePath));
}

QString TransferQueueView::progressText(const TransferState& s) {
    const auto amount = [&] {
        if (s.folder) {
            const QString files = s.totalFiles >= 0
                                      ? QStringLiteral("%1 of %2 files").arg(s.filesDone).arg(s.totalFiles)
                                      : QStringLiteral("%1 files").arg(s.filesDone);
            const QString bytes =
                s.totalBytes >= 0 ? QStringLiteral("%1 of %2")
                                        .arg(sizeText(quint64(s.doneBytes)), sizeText(quint64(s.totalBytes)))
                                  : sizeText(quint64(s.doneBytes));
            return files + QStringLiteral(" · ") + bytes;
        }
        if (s.totalBytes >= 0)
            return QStringLiteral("%1 of %2").arg(sizeText(quint64(s.doneBytes)), sizeText(quint64(s.totalBytes)));
        return QStringLiteral("%1 files · %2").arg(s.filesDone).arg(sizeText(quint64(s.doneBytes)));
    };
    // How many entries were left out or renamed; the list is behind Details.
    const auto notes = [&] {
        QString text;
        if (s.skippedEntries > 0)
            text += QStringLiteral(" · %1 skipped").arg(s.skippedEntries);
        if (s.renamedEntries > 0)
            text += QStringLiteral(" · %1 renamed").arg(s.renamedEntries);
        return text;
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
        return text + notes();
    }
    case Status::Done: {
        QString text =
            QStringLiteral("Done · ") +
            (s.folder ? QStringLiteral("%1 files · %2").arg(s.filesDone).arg(sizeText(quint64(s.doneBytes)))
                      : amount());
        const QString renamed = savedAs(s);
        if (!renamed.isEmpty())
            text += QStringLiteral(" · saved as “%1”").arg(renamed);
        return text + notes();
    }
    case Status::Skipped:
        return QStringLiteral("Skipped");
    case Status::Failed:
        return (s.error.isEmpty() ? QStringLiteral("Failed") : s.error) + notes();
    case Status::Cancelled:
        return QStringLiteral("Cancelled");
    }
    return {};
}

} // namespace velmor::ui
