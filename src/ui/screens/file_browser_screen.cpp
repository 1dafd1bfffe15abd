#include "ui/screens/file_browser_screen.h"

#include "controller/app_controller.h"
#include "ssh/local_names.h"
#include "ssh/ssh_factory.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/text_label.h"
#include "ui/elements/title_bar.h"
#include "ui/screens/file_prompts.h"
#include "ui/screens/jump_hops.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor::ui {

using Status = TransferState::Status;

namespace {

// The drag folder goes after the client has ended, so no transfer writes into it
// while it is removed.
QCoro::Task<void> closeAndDelete(std::unique_ptr<SftpClient> client, std::unique_ptr<QTemporaryDir> dragDir) {
    SftpClient* c = client.get();
    co_await c->close(true);
    dragDir.reset();
}

// The notice for a remote name that cannot be saved on this computer.
QString unsavable(const QByteArray& name, const LocalTarget& target) {
    return QStringLiteral("“%1” cannot be saved on this computer: %2.")
        .arg(visibleName(name), target.refusal);
}

} // namespace

FileBrowserScreen::FileBrowserScreen(AppScope& scope, Host host, Options options, QWidget* parent)
    : QWidget(parent), _scope(scope), _host(std::move(host)), _options(std::move(options)) {
    setObjectName(QStringLiteral("fileBrowserScreen"));
    if (!_options.createClient)
        _options.createClient = [] { return createSftpClient(); };
    if (_options.downloadFolder.isEmpty())
        _options.downloadFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->setSpacing(10);
    auto* bar = new TitleBar(QStringLiteral("Files · ") + _host.label, this);
    bar->addBackButton([this] { goBack(); });
    auto* uploadButton = new IconButton(QStringLiteral("\ue2c6"), QStringLiteral("Upload"), bar);
    uploadButton->setObjectName(QStringLiteral("uploadButton"));
    connect(uploadButton, &QToolButton::clicked, this, [this] { _pickUpload(); });
    bar->addAction(uploadButton);
    auto* downloadButton = new IconButton(icons::download, QStringLiteral("Download"), bar);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    connect(downloadButton, &QToolButton::clicked, this, [this] { _pickDownload(); });
    bar->addAction(downloadButton);
    auto* folderButton = new IconButton(QStringLiteral("\ue2cc"), QStringLiteral("New folder"), bar);
    folderButton->setObjectName(QStringLiteral("newFolderButton"));
    connect(folderButton, &QToolButton::clicked, this, [this] { _askNewFolder(); });
    bar->addAction(folderButton);
    layout->addWidget(bar);
    // The platform's Back key closes the screen. Escape does not: it ends an inline
    // rename or clears the filter, and a tab is closed with the window's own keys.
    if (!QKeySequence(QKeySequence::Back).isEmpty()) {
        auto* backKey = new QShortcut(QKeySequence::Back, this);
        connect(backKey, &QShortcut::activated, this, [this] { goBack(); });
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* up = new IconButton(QStringLiteral("\ue5d8"), QStringLiteral("Up"), this, 20);
    up->setObjectName(QStringLiteral("upButton"));
    connect(up, &QToolButton::clicked, this, [this] { goUp(); });
    auto* home = new IconButton(QStringLiteral("\ue88a"), QStringLiteral("Home"), this, 20);
    home->setObjectName(QStringLiteral("homeButton"));
    connect(home, &QToolButton::clicked, this, [this] { goHome(); });
    auto* reload = new IconButton(QStringLiteral("\ue5d5"), QStringLiteral("Refresh"), this, 20);
    reload->setObjectName(QStringLiteral("refreshButton"));
    connect(reload, &QToolButton::clicked, this, [this] { refresh(); });
    _pathField = new QLineEdit(this);
    _pathField->setObjectName(QStringLiteral("pathField"));
    _pathField->setFont(monoFont(13));
    connect(_pathField, &QLineEdit::returnPressed, this, [this] { navigate(_pathField->text().toUtf8()); });
    _filterField = new QLineEdit(this);
    _filterField->setObjectName(QStringLiteral("filterField"));
    _filterField->setPlaceholderText(QStringLiteral("Filter"));
    _filterField->setClearButtonEnabled(true);
    _filterField->setMaximumWidth(220);
    connect(_filterField, &QLineEdit::textChanged, this, &FileBrowserScreen::setFilter);
    _hiddenBox = new QCheckBox(QStringLiteral("Hidden files"), this);
    _hiddenBox->setObjectName(QStringLiteral("showHidden"));
    connect(_hiddenBox, &QCheckBox::toggled, this, &FileBrowserScreen::setShowHidden);
    row->addWidget(up);
    row->addWidget(home);
    row->addWidget(reload);
    row->addWidget(_pathField, 1);
    row->addWidget(_filterField);
    row->addWidget(_hiddenBox);
    layout->addLayout(row);

    _model = new RemoteListModel(this);
    _proxy = new RemoteSortProxy(this);
    _proxy->setSourceModel(_model);
    _proxy->setSortRole(RemoteListModel::kSortRole);
    _list = new QTreeView(this);
    _list->setObjectName(QStringLiteral("fileList"));
    _list->setModel(_proxy);
    _list->setRootIsDecorated(false);
    _list->setUniformRowHeights(true); // large folders scroll without measuring every row
    _list->setSortingEnabled(true);
    _list->sortByColumn(RemoteListModel::Name, Qt::AscendingOrder);
    _list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _list->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    _list->setDragDropMode(QAbstractItemView::DragDrop);
    _list->setDragEnabled(true);
    _list->setDefaultDropAction(Qt::CopyAction);
    _list->setAcceptDrops(true);
    _list->setDropIndicatorShown(false);
    _list->setContextMenuPolicy(Qt::CustomContextMenu);
    _list->header()->setStretchLastSection(false);
    _list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    _list->header()->setSectionResizeMode(RemoteListModel::Name, QHeaderView::Stretch);
    connect(_list, &QWidget::customContextMenuRequested, this, &FileBrowserScreen::_contextMenu);
    connect(_list, &QTreeView::activated, this, [this](const QModelIndex& index) {
        open(index.data(RemoteListModel::kEntryRole).toByteArray());
    });
    connect(_model, &RemoteListModel::renameRequested, this,
            [this](const QByteArray& name, const QString& newName) { rename(name, newName); });
    connect(_model, &RemoteListModel::filesDropped, this, &FileBrowserScreen::upload);
    _model->makeDragData = [this](const QList<QByteArray>& names) { return dragData(names); };
    layout->addWidget(_list, 1);

    auto* deleteKey = new QShortcut(QKeySequence::Delete, _list, nullptr, nullptr, Qt::WidgetShortcut);
    connect(deleteKey, &QShortcut::activated, this, [this] { remove(selectedNames()); });
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, [this] { refresh(); });
    auto* upKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Up), this);
    connect(upKey, &QShortcut::activated, this, [this] { goUp(); });
    auto* pathKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    connect(pathKey, &QShortcut::activated, this, [this] { _pathField->setFocus(); _pathField->selectAll(); });

    _status = new TextLabel(this);
    _status->setObjectName(QStringLiteral("browserStatus"));
    setTextColor(_status, colors::muted);
    layout->addWidget(_status);

    _queue = new TransferQueueView(this);
    // Room for three transfers before the queue scrolls.
    _queue->setMinimumHeight(200);
    _queue->setMaximumHeight(220);
    layout->addWidget(_queue);

    connect(&_scope.stack, &ScreenStack::screensChanged, this, [this] {
        if (_scope.stack.indexOf(this) >= 0)
            _inStack = true;
        else if (_inStack)
            _dispose();
    });
    _refreshState();
}

FileBrowserScreen::~FileBrowserScreen() {
    _dispose();
}

QSortFilterProxyModel* FileBrowserScreen::proxy() const {
    return _proxy;
}

QList<QByteArray> FileBrowserScreen::shownNames() const {
    QList<QByteArray> names;
    for (int r = 0; r < _proxy->rowCount(); ++r)
        names.append(_proxy->index(r, RemoteListModel::Name).data(RemoteListModel::kEntryRole).toByteArray());
    return names;
}

QList<QByteArray> FileBrowserScreen::selectedNames() const {
    QList<QByteArray> names;
    for (const QModelIndex& i : _list->selectionModel()->selectedRows(RemoteListModel::Name))
        names.append(i.data(RemoteListModel::kEntryRole).toByteArray());
    return names;
}

void FileBrowserScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!_started) {
        _started = true;
        _connect();
    }
}

QCoro::Task<void> FileBrowserScreen::_connect() {
    QPointer<FileBrowserScreen> self(this);
    if (!_scope.controller.isUnlocked()) {
        _showError(QStringLiteral("The vault is locked."));
        co_return;
    }
    // The same chain as the terminal's, each hop asked for the same way.
    // Named first: no temporary with a destructor inside the co_await (GCC 12).
    AskHopPassword ask = [this](QString user, QString detail) {
        return _askPassword(std::move(user), std::move(detail));
    };
    std::function<bool()> alive = [&self, this] { return self && !_closed; };
    QCoro::Task<JumpHops> building = jumpHops(_host, _scope.controller, {}, std::move(ask), std::move(alive));
    JumpHops jumps = co_await std::move(building);
    if (!self || _closed)
        co_return;
    if (jumps.problem) {
        _status->setText(*jumps.problem);
        _showError(*jumps.problem);
        co_return;
    }
    if (jumps.stopped) {
        _leave();
        co_return;
    }
    const std::optional<Identity> identity = _scope.controller.identityById(_host.identityId);
    SshCredentials credentials = identity ? credentialsOf(*identity) : SshCredentials{};
    // With the agent there is nothing to ask: it holds the keys.
    if (signsInWithNothing(credentials)) {
        std::optional<QString> answer = co_await _askPassword(_host.username, _host.endpoint());
        if (!self || _closed)
            co_return;
        if (!answer) {
            _leave();
            co_return;
        }
        credentials.password = std::move(answer);
    }
    _client = _options.createClient();
    _queue->setClient(_client.get());
    connect(_client.get(), &SftpClient::transferChanged, this, &FileBrowserScreen::_onTransferChanged);
    SshBackendConfig config;
    config.target = {_host.address, _host.port, _host.username};
    config.credentials = credentials;
    config.jumps = jumps.hops;
    _loading = true;
    _status->setText(QStringLiteral("Connecting to %1…").arg(_host.endpoint()));
    SftpClient* client = _client.get();
    const SftpReply reply = co_await client->connect(std::move(config));
    if (!self || _closed)
        co_return;
    _loading = false;
    if (!reply.ok()) {
        _status->setText(reply.error);
        _showError(reply.error);
        co_return;
    }
    _connected = true;
    const SftpPathReply home = co_await client->home();
    if (!self || _closed)
        co_return;
    _home = home.ok() ? home.path : QByteArray("/");
    co_await navigate(_home);
}

QCoro::Task<std::optional<QString>> FileBrowserScreen::_askPassword(QString user, QString detail) {
    PasswordRequest request;
    request.title = QStringLiteral("Password for ") + user;
    request.detail = std::move(detail);
    Prompts& prompts = _scope.prompts;
    std::optional<QString> answer = co_await prompts.askPassword(this, std::move(request));
    co_return answer;
}

QCoro::Task<void> FileBrowserScreen::navigate(QByteArray path) {
    if (!_client || _closed)
        co_return;
    QPointer<FileBrowserScreen> self(this);
    const quint64 serial = ++_listSerial;
    _loading = true;
    _refreshState();
    SftpClient* client = _client.get();
    // A typed path may hold "..", "~" is the home folder, a relative path is below the
    // current folder.
    if (path == "~" || path.isEmpty())
        path = _home;
    else if (path.startsWith("~/"))
        path = joinRemote(_home, path.mid(2));
    else if (!path.startsWith('/'))
        path = joinRemote(_path.isEmpty() ? _home : _path, path);
    const SftpPathReply resolved = co_await client->canonical(path);
    if (!self || _closed || serial != _listSerial)
        co_return;
    const SftpListing listing = co_await client->list(resolved.ok() ? resolved.path : path);
    if (!self || _closed || serial != _listSerial)
        co_return;
    _loading = false;
    if (!listing.ok()) {
        _showError(listing.error);
        _pathField->setText(QString::fromUtf8(_path));
        _refreshState();
        co_return;
    }
    _path = listing.path;
    _model->setEntries(listing.entries);
    _pathField->setText(QString::fromUtf8(_path));
    _refreshState();
}

QCoro::Task<void> FileBrowserScreen::refresh() {
    return navigate(_path.isEmpty() ? _home : _path);
}

QCoro::Task<void> FileBrowserScreen::goUp() {
    return navigate(remoteParent(_path));
}

QCoro::Task<void> FileBrowserScreen::goHome() {
    return navigate(_home);
}

void FileBrowserScreen::setFilter(const QString& text) {
    if (_filterField->text() != text)
        _filterField->setText(text);
    _proxy->filter = text.trimmed();
    _proxy->refilter();
    _refreshState();
}

void FileBrowserScreen::setShowHidden(bool show) {
    if (_hiddenBox->isChecked() != show)
        _hiddenBox->setChecked(show);
    _proxy->showHidden = show;
    _proxy->refilter();
    _refreshState();
}

QCoro::Task<void> FileBrowserScreen::open(QByteArray name) {
    const RemoteEntry* e = _model->entry(name);
    if (!e)
        co_return;
    if (e->opensAsFolder())
        co_await navigate(joinRemote(_path, name));
    else
        download({name});
}

QCoro::Task<void> FileBrowserScreen::makeFolder(QString name) {
    if (!_client || name.trimmed().isEmpty())
        co_return;
    QPointer<FileBrowserScreen> self(this);
    SftpClient* client = _client.get();
    const SftpReply reply = co_await client->makeFolder(joinRemote(_path, name.trimmed().toUtf8()));
    if (!self || _closed)
        co_return;
    if (!reply.ok())
        _showError(reply.error);
    co_await refresh();
}

QCoro::Task<void> FileBrowserScreen::rename(QByteArray name, QString newName) {
    if (!_client || newName.isEmpty() || newName.contains(QLatin1Char('/')))
        co_return;
    QPointer<FileBrowserScreen> self(this);
    SftpClient* client = _client.get();
    const SftpReply reply = co_await client->rename(joinRemote(_path, name), joinRemote(_path, newName.toUtf8()));
    if (!self || _closed)
        co_return;
    if (!reply.ok())
        _showError(reply.error);
    co_await refresh();
}

QCoro::Task<void> FileBrowserScreen::remove(QList<QByteArray> names) {
    if (!_client || names.isEmpty())
        co_return;
    QPointer<FileBrowserScreen> self(this);
    SftpClient* client = _client.get();
    const QByteArray folder = _path;
    qint64 total = 0;
    for (const QByteArray& name : names) {
        const SftpCountReply counted = co_await client->count(joinRemote(folder, name));
        if (!self || _closed)
            co_return;
        if (!counted.ok()) {
            _showError(counted.error);
            co_return;
        }
        total += counted.count;
    }
    const QString what = names.size() == 1 ? QStringLiteral("“%1”").arg(QString::fromUtf8(names.first()))
                                           : QStringLiteral("%1 selected items").arg(names.size());
    ConfirmRequest request{QStringLiteral("Delete?"),
                           total > qint64(names.size())
                               ? QStringLiteral("Delete %1 and everything in it (%2 items in all)? This cannot be undone.")
                                     .arg(what)
                                     .arg(total)
                               : QStringLiteral("Delete %1? This cannot be undone.").arg(what),
                           QStringLiteral("Delete")};
    Prompts& prompts = _scope.prompts;
    const bool yes = co_await prompts.confirm(this, std::move(request));
    if (!self || _closed || !yes)
        co_return;
    for (const QByteArray& name : names) {
        const SftpCountReply removed = co_await client->remove(joinRemote(folder, name));
        if (!self || _closed)
            co_return;
        if (!removed.ok()) {
            _showError(removed.error);
            break;
        }
    }
    co_await refresh();
}

QCoro::Task<void> FileBrowserScreen::setPermissions(QByteArray name, quint32 mode) {
    if (!_client)
        co_return;
    QPointer<FileBrowserScreen> self(this);
    SftpClient* client = _client.get();
    const SftpReply reply = co_await client->setPermissions(joinRemote(_path, name), mode);
    if (!self || _closed)
        co_return;
    if (!reply.ok())
        _showError(reply.error);
    co_await refresh();
}

void FileBrowserScreen::upload(const QStringList& localPaths) {
    if (!_client || _closed || !_connected)
        return;
    const quint64 batch = ++_batches;
    for (const QString& path : localPaths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        const quint64 id =
            _client->enqueue({TransferRequest::Direction::Upload, info.absoluteFilePath(),
                              joinRemote(_path, info.fileName().toUtf8()), ConflictChoice::Ask});
        _batchOf.insert(id, batch);
    }
}

void FileBrowserScreen::download(const QList<QByteArray> names, QString folder) {
    if (!_client || _closed || !_connected)
        return;
    if (folder.isEmpty())
        folder = _options.downloadFolder;
    QDir().mkpath(folder);
    const quint64 batch = ++_batches;
    for (const QByteArray& name : names) {
        const LocalTarget target = localTargetIn(folder, name);
        if (!target.ok()) {
            _showError(unsavable(name, target));
            continue;
        }
        const quint64 id = _client->enqueue({TransferRequest::Direction::Download, target.path,
                                             joinRemote(_path, name), ConflictChoice::Ask});
        _batchOf.insert(id, batch);
    }
}

void FileBrowserScreen::_onTransferChanged(quint64 id) {
    if (!_client)
        return;
    bool listed = false;
    for (const TransferState& s : _client->transfers()) {
        if (s.id != id)
            continue;
        listed = true;
        _queue->update(s);
        if (s.status == Status::Conflict) {
            const auto forAll = _batchAnswers.constFind(_batchOf.value(id));
            if (forAll != _batchAnswers.constEnd())
                _client->resolve(id, *forAll);
            else if (!_pendingConflicts.contains(id)) {
                _pendingConflicts.append(id);
                if (!_askingConflict)
                    _askConflict(id);
            }
        }
        // A finished upload into the folder on screen shows up in it.
        if (s.status == Status::Done && s.request.direction == TransferRequest::Direction::Upload &&
            remoteParent(s.request.remotePath) == _path)
            refresh();
        if (s.status == Status::Failed)
            _showError(s.error);
    }
    // Cleared from the list.
    if (!listed) {
        _queue->remove(id);
        _batchOf.remove(id);
    }
}

QCoro::Task<void> FileBrowserScreen::_askConflict(quint64) {
    QPointer<FileBrowserScreen> self(this);
    _askingConflict = true;
    while (self && !_closed && !_pendingConflicts.isEmpty()) {
        const quint64 id = _pendingConflicts.first();
        QString name;
        for (const TransferState& s : _client->transfers())
            if (s.id == id)
                name = TransferQueueView::nameOf(s);
        std::optional<std::pair<ConflictChoice, bool>> answer;
        if (_options.askConflict)
            answer = co_await _options.askConflict(this, name);
        else
            answer = co_await askConflict(this, name);
        if (!self || _closed)
            co_return;
        _pendingConflicts.removeAll(id);
        const ConflictChoice choice = answer ? answer->first : ConflictChoice::Skip;
        // "Apply to all" answers the rest of the batch that asked, now and later, and
        // no other transfer.
        if (answer && answer->second) {
            const quint64 batch = _batchOf.value(id);
            _batchAnswers.insert(batch, choice);
            const QList<quint64> waiting = _pendingConflicts;
            for (quint64 other : waiting)
                if (_batchOf.value(other) == batch) {
                    _pendingConflicts.removeAll(other);
                    _client->resolve(other, choice);
                }
        }
        _client->resolve(id, choice);
    }
    if (self)
        _askingConflict = false;
}

void FileBrowserScreen::_showError(const QString& text) {
    if (!_closed)
        _scope.notices.show(text, 6000);
}

void FileBrowserScreen::_contextMenu(const QPoint& at) {
    const QModelIndex index = _list->indexAt(at);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("fileMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (index.isValid()) {
        const QByteArray name = index.data(RemoteListModel::kEntryRole).toByteArray();
        const QModelIndex nameIndex = index.siblingAtColumn(RemoteListModel::Name);
        menu->addAction(QStringLiteral("Open"), this, [this, name] { open(name); });
        menu->addAction(makeIcon(icons::download, colors::onSurface), QStringLiteral("Download"), this,
                        [this] { download(selectedNames()); });
        menu->addAction(makeIcon(icons::edit, colors::onSurface), QStringLiteral("Rename"), this,
                        [this, nameIndex] { _list->edit(nameIndex); });
        menu->addAction(QStringLiteral("Permissions…"), this, [this, name] { _askPermissions(name); });
        menu->addAction(makeIcon(icons::contentCopy, colors::onSurface), QStringLiteral("Copy path"), this,
                        [this, name] { _copyPath(name); });
        menu->addSeparator();
        menu->addAction(makeIcon(icons::deleteOutline, colors::error), QStringLiteral("Delete"), this,
                        [this] { remove(selectedNames()); });
    } else {
        menu->addAction(QStringLiteral("New folder…"), this, [this] { _askNewFolder(); });
        menu->addAction(QStringLiteral("Upload…"), this, [this] { _pickUpload(); });
        menu->addAction(QStringLiteral("Refresh"), this, [this] { refresh(); });
    }
    menu->popup(_list->viewport()->mapToGlobal(at));
}

QCoro::Task<void> FileBrowserScreen::_pickUpload() {
    QPointer<FileBrowserScreen> self(this);
    QPointer<QFileDialog> dialog = new QFileDialog(this, QStringLiteral("Upload files"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    auto chosen = std::make_shared<QStringList>();
    connect(dialog, &QFileDialog::filesSelected, dialog, [chosen](const QStringList& files) { *chosen = files; });
    const int result = co_await awaitDialog(dialog);
    if (self && !_closed && result == QDialog::Accepted)
        upload(*chosen);
}

QCoro::Task<void> FileBrowserScreen::_pickDownload() {
    const QList<QByteArray> names = selectedNames();
    if (names.isEmpty()) {
        _showError(QStringLiteral("Select the files to download first."));
        co_return;
    }
    QPointer<FileBrowserScreen> self(this);
    QPointer<QFileDialog> dialog = new QFileDialog(this, QStringLiteral("Download to"), _options.downloadFolder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    auto chosen = std::make_shared<QString>();
    connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& folder) { *chosen = folder; });
    const int result = co_await awaitDialog(dialog);
    if (self && !_closed && result == QDialog::Accepted && !chosen->isEmpty())
        download(names, *chosen);
}

QCoro::Task<void> FileBrowserScreen::_askNewFolder() {
    QPointer<FileBrowserScreen> self(this);
    TextRequest request{QStringLiteral("New folder"), QString(), QStringLiteral("Folder name"), QString(),
                        QStringLiteral("Create")};
    // Named first: no temporary with a destructor inside the co_await (GCC 12).
    QCoro::Task<std::optional<QString>> asking = askText(this, std::move(request));
    const std::optional<QString> chosen = co_await std::move(asking);
    if (self && !_closed && chosen)
        co_await makeFolder(*chosen);
}

QCoro::Task<void> FileBrowserScreen::_askPermissions(QByteArray name) {
    const RemoteEntry* e = _model->entry(name);
    if (!e)
        co_return;
    QPointer<FileBrowserScreen> self(this);
    TextRequest request{QStringLiteral("Permissions"),
                        QStringLiteral("Mode of “%1” (octal, such as 644)").arg(e->displayName()),
                        QStringLiteral("Mode"), QString::number(e->permissions & 07777, 8),
                        QStringLiteral("Change")};
    QCoro::Task<std::optional<QString>> asking = askText(this, std::move(request));
    const std::optional<QString> chosen = co_await std::move(asking);
    if (!self || _closed || !chosen)
        co_return;
    bool ok = false;
    const uint mode = chosen->trimmed().toUInt(&ok, 8);
    if (!ok || mode > 07777) {
        _showError(QStringLiteral("Permissions are written in octal, from 0 to 7777."));
        co_return;
    }
    co_await setPermissions(name, mode);
}

void FileBrowserScreen::_copyPath(const QByteArray& name) {
    QGuiApplication::clipboard()->setText(QString::fromUtf8(joinRemote(_path, name)));
}

QCoro::Task<void> FileBrowserScreen::goBack() {
    QPointer<FileBrowserScreen> self(this);
    if (_client && _client->hasActiveTransfers()) {
        Prompts& prompts = _scope.prompts;
        const bool yes = co_await prompts.confirm(this, stopTransfersRequest());
        if (!self || _closed || !yes)
            co_return;
    }
    _leave();
}

ConfirmRequest FileBrowserScreen::stopTransfersRequest() {
    return {QStringLiteral("Stop transfers?"),
            QStringLiteral("Transfers are still running. Closing cancels them and removes the partly copied files."),
            QStringLiteral("Stop and close")};
}

void FileBrowserScreen::closeNow() {
    _leave();
}

bool FileBrowserScreen::hasActiveTransfers() const {
    return _client && _client->hasActiveTransfers();
}

void FileBrowserScreen::_leave() {
    if (_scope.stack.indexOf(this) >= 0)
        _scope.stack.close(this); // the stack's change disposes
    else
        _dispose();
}

void FileBrowserScreen::_dispose() {
    if (_closed)
        return;
    _closed = true;
    _listSerial++;
    if (_client) {
        disconnect(_client.get(), nullptr, this, nullptr);
        _queue->setClient(nullptr);
        // Not awaited: the client cancels, removes the parts and ends on its own.
        closeAndDelete(std::move(_client), std::move(_dragDir));
    }
    _dragDir.reset();
    emit stateChanged();
    emit closed();
}

QMimeData* FileBrowserScreen::dragData(const QList<QByteArray>& names) {
    if (names.isEmpty() || !_connected || _closed)
        return nullptr;
    return new FilesDragData(this, _path, names);
}

QString FileBrowserScreen::dragFolder() const {
    return _dragDir ? _dragDir->path() : QString();
}

QList<QUrl> FileBrowserScreen::_fetchForDrag(const QByteArray& folder, const QList<QByteArray>& names) {
    if (!_client || _closed || !_connected)
        return {};
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!_dragDir)
        _dragDir = std::make_unique<QTemporaryDir>(QDir(temp).filePath(QStringLiteral("velmor-files-XXXXXX")));
    // One folder per drag: the same name dragged twice is two files, never a conflict.
    const QString target = QDir(_dragDir->path()).filePath(QString::number(++_dragSerial));
    if (!_dragDir->isValid() || !QDir().mkpath(target)) {
        _showError(QStringLiteral("Could not make a folder for the dragged files in %1.")
                       .arg(QDir::toNativeSeparators(temp)));
        return {};
    }
    QList<quint64> ids;
    QHash<quint64, QString> localPaths;
    for (const QByteArray& name : names) {
        const LocalTarget checked = localTargetIn(target, name);
        if (!checked.ok()) {
            _showError(unsavable(name, checked));
            continue;
        }
        const QString local = checked.path;
        const quint64 id = _client->enqueue(
            {TransferRequest::Direction::Download, local, joinRemote(folder, name), ConflictChoice::Overwrite});
        ids.append(id);
        localPaths.insert(id, local);
    }
    // A drop target asks for the data and waits for the answer: the transfers run on
    // their workers while this loop keeps the window drawn and the queue moving.
    QPointer<FileBrowserScreen> self(this);
    QPointer<SftpClient> client(_client.get());
    QEventLoop loop;
    bool done = false;
    const auto check = [&] {
        if (done)
            return;
        bool finished = true;
        if (self && !_closed && client) {
            for (const TransferState& s : client->transfers())
                if (ids.contains(s.id) && !s.finished())
                    finished = false;
        }
        if (finished) {
            done = true;
            loop.quit();
        }
    };
    connect(client.data(), &SftpClient::transferChanged, &loop, check);
    connect(this, &FileBrowserScreen::closed, &loop, check);
    check();
    if (!done)
        loop.exec();
    QList<QUrl> urls;
    if (!self || _closed || !client)
        return urls;
    for (const TransferState& s : client->transfers())
        if (ids.contains(s.id) && s.status == Status::Done)
            urls.append(QUrl::fromLocalFile(localPaths.value(s.id)));
    return urls;
}

void FileBrowserScreen::_refreshState() {
    if (_status && _connected) {
        const int shown = _proxy->rowCount();
        const int all = _model->rowCount();
        _status->setText(_loading ? QStringLiteral("Loading…")
                         : shown == all
                             ? QStringLiteral("%1 items").arg(all)
                             : QStringLiteral("%1 of %2 items shown").arg(shown).arg(all));
    }
    emit stateChanged();
}

} // namespace velmor::ui
