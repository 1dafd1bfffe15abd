#pragma once
// FileBrowserScreen: the files of one host over SFTP, and the transfers to and from it.
//
// It signs in as the terminal screen does (the host's identity, or a password typed
// into a prompt; host keys checked before authentication by the SSH layer), through
// the same chain of jump hosts (ui/screens/jump_hops, each hop asked for the same
// way), and every transfer connection goes the same way. It then shows
// one remote folder at a time: a path bar to type into, Up, Home, Refresh, a list with
// name, size, modified, permissions and owner (folders first, any column sorted,
// filtered as you type, hidden files on request), and under it the transfer queue.
// Operations: new folder, rename (inline), delete (after a count and a confirmation),
// permissions, copy path; upload by picker or by dropping files and folders on the
// list; download to a chosen folder (the Downloads folder by default), or by dragging
// entries out of the list (see FilesDragData). A transfer that
// meets an existing target asks Overwrite / Skip / Keep both, with "Apply to all" for
// the rest of the transfers queued with it. Every name from the server is checked as
// a local name before a download is queued (ssh/local_names); one that cannot be
// saved is refused with a notice saying why.
// Errors are shown as notices with the server's reason, and the list is read again so
// it stays true.
//
// Where it lives: a tab of the workspace (Workspace::openFiles), or a screen on a
// stack. Either way it signs in when first shown.
//
// Lifetime: goBack() (the back button, closing its tab) asks first while transfers
// run, then cancels them. closeNow() (the lock), or leaving the stack any other way,
// cancels every transfer and removes the temporary files without asking. Either way
// the screen emits closed() once; its owner deletes it. Thread: the UI thread only.

#include "models/host.h"
#include "ssh/sftp_client.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/prompts.h"
#include "ui/screens/files_drag_data.h"
#include "ui/screens/remote_list_model.h"
#include "ui/screens/transfer_queue_view.h"

#include <QCoroTask>
#include <QHash>
#include <QMimeData>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QTreeView;
class QCheckBox;
class QLabel;

namespace velmor::ui {

class FileBrowserScreen : public QWidget {
    Q_OBJECT

public:
    struct Options {
        // The client for the host. Default: createSftpClient() (the app's known hosts).
        std::function<std::unique_ptr<SftpClient>()> createClient;
        // Where downloads go unless the user picks another folder. Default: the
        // user's Downloads folder.
        QString downloadFolder;
        // Asks what to do about an existing target (the choice and "Apply to all"), or
        // nothing when dismissed (which skips). Default: the conflict dialog.
        std::function<QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>>(QWidget*, QString name)>
            askConflict;
    };

    FileBrowserScreen(AppScope& scope, Host host, Options options = {}, QWidget* parent = nullptr);
    ~FileBrowserScreen() override;

    // ---- State ----
    const Host& host() const { return _host; }
    const QByteArray& currentPath() const { return _path; }
    const QByteArray& homePath() const { return _home; }
    bool connected() const { return _connected; }
    bool loading() const { return _loading; }
    SftpClient* client() const { return _client.get(); }
    QTreeView* list() const { return _list; }
    RemoteListModel* model() const { return _model; }
    QSortFilterProxyModel* proxy() const;
    QLineEdit* pathField() const { return _pathField; }
    QLineEdit* filterField() const { return _filterField; }
    TransferQueueView* queue() const { return _queue; }
    // The entry names in the order shown.
    QList<QByteArray> shownNames() const;
    bool isOpen() const { return !_closed; }

    // ---- What the user does ----
    QCoro::Task<void> navigate(QByteArray path);
    QCoro::Task<void> refresh();
    QCoro::Task<void> goUp();
    QCoro::Task<void> goHome();
    void setFilter(const QString& text);
    void setShowHidden(bool show);
    // Opens an entry: browses into a folder (or a link to one), downloads a file.
    QCoro::Task<void> open(QByteArray name);
    QCoro::Task<void> makeFolder(QString name);
    QCoro::Task<void> rename(QByteArray name, QString newName);
    // Counts, asks, then deletes the named entries.
    QCoro::Task<void> remove(QList<QByteArray> names);
    QCoro::Task<void> setPermissions(QByteArray name, quint32 mode);
    // Queues uploads of local files and folders into the current folder.
    void upload(const QStringList& localPaths);
    // Queues downloads of entries of the current folder into `folder` (the default
    // download folder when empty).
    void download(const QList<QByteArray> names, QString folder = {});
    QList<QByteArray> selectedNames() const;
    // Back: asks first while transfers run.
    QCoro::Task<void> goBack();
    // Closes at once: transfers cancelled, part files and dragged-out copies removed.
    void closeNow();
    // Whether any transfer is queued, running or waiting for an answer.
    bool hasActiveTransfers() const;
    // The question asked before running transfers are stopped by a close.
    static ConfirmRequest stopTransfersRequest();

    // The data of a drag out of the list: the named entries of the current folder,
    // downloaded when a drop target first asks for them (see FilesDragData).
    QMimeData* dragData(const QList<QByteArray>& names);
    // The folder that dragged-out entries are downloaded into; removed on close.
    QString dragFolder() const;

signals:
    void stateChanged();
    // The screen has closed (after goBack(), closeNow() or leaving the stack).
    void closed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> _connect();
    QCoro::Task<std::optional<QString>> _askPassword(QString user, QString detail);
    QCoro::Task<void> _askConflict(quint64 id);
    void _onTransferChanged(quint64 id);
    void _showError(const QString& text);
    void _contextMenu(const QPoint& at);
    QCoro::Task<void> _pickUpload();
    QCoro::Task<void> _pickDownload();
    QCoro::Task<void> _askNewFolder();
    QCoro::Task<void> _askPermissions(QByteArray name);
    void _copyPath(const QByteArray& name);
    void _dispose();
    void _leave();
    void _refreshState();
    friend class FilesDragData;
    // Queues downloads of `names` from `folder` for a drag and waits for them (a
    // local event loop, as a drop target asks synchronously); the local paths done.
    QList<QUrl> _fetchForDrag(const QByteArray& folder, const QList<QByteArray>& names);

    AppScope& _scope;
    const Host _host;
    Options _options;
    std::unique_ptr<SftpClient> _client;
    QByteArray _path;
    QByteArray _home;
    bool _connected = false;
    bool _loading = false;
    bool _started = false;
    bool _inStack = false;
    bool _closed = false;
    quint64 _listSerial = 0;
    // The transfers queued together by one action (a download of a selection, a
    // drop), and the answer given with "Apply to all" in each batch.
    quint64 _batches = 0;
    QHash<quint64, quint64> _batchOf;
    QHash<quint64, ConflictChoice> _batchAnswers;
    bool _askingConflict = false;
    QList<quint64> _pendingConflicts;
    std::unique_ptr<QTemporaryDir> _dragDir;
    quint64 _dragSerial = 0;

    QLineEdit* _pathField = nullptr;
    QLineEdit* _filterField = nullptr;
    QCheckBox* _hiddenBox = nullptr;
    QTreeView* _list = nullptr;
    QLabel* _status = nullptr;
    RemoteListModel* _model = nullptr;
    RemoteSortProxy* _proxy = nullptr;
    TransferQueueView* _queue = nullptr;
};

} // namespace velmor::ui
