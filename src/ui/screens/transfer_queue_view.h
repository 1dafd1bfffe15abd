#pragma once
// The transfer queue under the file list: one row per transfer of the screen's
// SftpClient, in the order they were queued, with the name, a progress bar, what has
// been copied (with speed and time left while it runs, or the reason of a failure) and
// a Cancel or Retry button that acts on the client. The screen passes each change on
// (update); the view keeps no state of its own beyond its rows. UI thread only.

#include "ssh/sftp_client.h"

#include <QHash>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace velmor::ui {

class TransferQueueView : public QWidget {
    Q_OBJECT
public:
    explicit TransferQueueView(QWidget* parent = nullptr);
    void setClient(SftpClient* client);
    void update(const TransferState& state);
    void showAll(const QList<TransferState>& states);
    // The text shown for a transfer's progress ("4.2 MB of 10.0 MB · 3.1 MB/s · 2 s left").
    static QString progressText(const TransferState& state);
    int rowCount() const;

private:
    class Row;
    SftpClient* _client = nullptr;
    QVBoxLayout* _rows = nullptr;
    QLabel* _empty = nullptr;
    QHash<quint64, Row*> _byId;
};

} // namespace velmor::ui
