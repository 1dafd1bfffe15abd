#pragma once
// FileBrowserScreen: the files of one host over SFTP, and the transfers to and from it.
//
// It signs in as the terminal screen does (the host's identity, or a password typed
// into a prompt; host keys checked before authentication by the SSH layer), then shows
// one remote folder at a time: a path bar to type into, Up, Home, Refresh, a list with
// name, size, modified, permissions and owner (folders first, any column sorted,
// filtered as you type, hidden files on request), and under it the transfer queue.
// Operations: new folder, rename (inline), delete (after a count and a confirmation),
// permissions, copy path; upload by picker or by dropping files and folders on the
// list; download to a chosen folder (the Downloads folder by default). A transfer that
// meets an existing target asks Overwrite / Skip / Keep both, with "Apply to all".
// Errors are shown as notices with the server's reason, and the list is read again so
// it stays true.
//
// The screen is opened through openFileBrowser() so that where it lives (a screen on
// the stack today) can change without touching its callers.
//
// Lifetime: Back asks first while transfers run, then cancels them. Leaving the stack
// any other way (the lock closes every screen above the first) cancels every transfer
// and removes the temporary files, without asking. Thread: the UI thread only.

#include "models/host.h"
#include "ssh/sftp_client.h"
#include "ui/elements/app_scope.h"

#include <QAbstractTableModel>
#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QTreeView;
class QCheckBox;
class QLabel;
class QVBoxLayout;
class QSortFilterProxyModel;

namespace velmor::ui {

class RemoteListModel;
class RemoteSortProxy;
class TransferQueueView;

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

signals:
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> _connect();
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
    void _refreshState();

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
    // The answer given with "Apply to all", used for every later conflict.
    std::optional<ConflictChoice> _conflictForAll;
    bool _askingConflict = false;
    QList<quint64> _pendingConflicts;

    QLineEdit* _pathField = nullptr;
    QLineEdit* _filterField = nullptr;
    QCheckBox* _hiddenBox = nullptr;
    QTreeView* _list = nullptr;
    QLabel* _status = nullptr;
    RemoteListModel* _model = nullptr;
    RemoteSortProxy* _proxy = nullptr;
    TransferQueueView* _queue = nullptr;
};

// Opens the file browser of a host over the current screen.
void openFileBrowser(AppScope& scope, const Host& host, FileBrowserScreen::Options options = {});

// The list of one remote folder, for the browser's view. Column order: name, size,
// modified, permissions, owner. Editing a name asks for a rename (renameRequested);
// the list itself changes only when it is loaded again.
class RemoteListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Size, Modified, Permissions, Owner, ColumnCount };
    static constexpr int kEntryRole = Qt::UserRole + 1; // raw name (QByteArray)
    static constexpr int kSortRole = Qt::UserRole + 2;
    static constexpr int kFolderRole = Qt::UserRole + 3;
    static constexpr int kHiddenRole = Qt::UserRole + 4;

    using QAbstractTableModel::QAbstractTableModel;
    void setEntries(QList<RemoteEntry> entries);
    const QList<RemoteEntry>& entries() const { return _entries; }
    const RemoteEntry* entry(const QByteArray& name) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

signals:
    void renameRequested(const QByteArray& name, const QString& newName);
    void filesDropped(const QStringList& localPaths);

private:
    QList<RemoteEntry> _entries;
};

// The transfer queue under the list: one row per transfer with its progress, speed,
// time left and a cancel or retry button.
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
