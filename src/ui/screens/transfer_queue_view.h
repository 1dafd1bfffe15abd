#pragma once
// The transfer queue under the file list: one row per transfer of the screen's
// SftpClient, in the order they were queued, with the name, a progress bar, what has
// been copied (files and bytes, with speed and time left while it runs; a folder's
// totals once its count is known), how many entries were skipped or renamed, or the
// reason of a failure. Its buttons act on the client: Cancel while a transfer is
// active, Retry once it failed or was cancelled, Clear once it has finished, "Clear
// finished" above the rows for all of them at once, and Details (when entries were
// skipped or renamed) opens the list of them with their reasons. The screen passes
// each change on (update, or remove once the client has dropped a transfer); the view
// keeps no state beyond its rows. UI thread only.

#include "ssh/sftp_client.h"

#include <QHash>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmor::ui {

class TransferQueueView : public QWidget {
    Q_OBJECT
public:
    explicit TransferQueueView(QWidget* parent = nullptr);
    void setClient(SftpClient* client);
    void update(const TransferState& state);
    void showAll(const QList<TransferState>& states);
    // Drops the row of a transfer the client no longer lists.
    void remove(quint64 id);
    // The text shown for a transfer's progress ("4.2 MB of 10.0 MB · 3.1 MB/s · 2 s left").
    static QString progressText(const TransferState& state);
    // The name a row shows for a transfer.
    static QString nameOf(const TransferState& state);
    int rowCount() const;

private:
    class Row;
    void _refreshClearAll();

    SftpClient* _client = nullptr;
    QVBoxLayout* _rows = nullptr;
    QLabel* _empty = nullptr;
    QPushButton* _clearAll = nullptr;
    QHash<quint64, Row*> _byId;
};

} // namespace velmor::ui
