#include "ui/screens/file_browser_screen.h"

#include "controller/app_controller.h"
#include "ssh/ssh_factory.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/elements/title_bar.h"
#include "ui/screens/jump_hops.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor::ui {

using Status = TransferState::Status;

// ---- the list model ----------------------------------------------------------------

void RemoteListModel::setEntries(QList<RemoteEntry> entries) {
    beginResetModel();
    _entries = std::move(entries);
    endResetModel();
}

const RemoteEntry* RemoteListModel::entry(const QByteArray& name) const {
    for (const RemoteEntry& e : _entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

int RemoteListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_entries.size());
}

int RemoteListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RemoteListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _entries.size())
        return {};
    const RemoteEntry& e = _entries.at(index.row());
    switch (role) {
    case kEntryRole:
        return e.name;
    case kFolderRole:
        return e.opensAsFolder();
    case kHiddenRole:
        return e.hidden();
    case Qt::DecorationRole:
        if (index.column() != Name)
            return {};
        if (e.opensAsFolder())
            return makeIcon(QStringLiteral("\ue2c7"), colors::primary); // folder
        if (e.kind == RemoteEntry::Kind::Symlink)
            return makeIcon(QStringLiteral("\ue157"), colors::muted); // link
        return makeIcon(QStringLiteral("\ue873"), colors::muted);     // description
    case Qt::ToolTipRole:
        return index.column() == Name ? e.displayName() : QVariant();
    case Qt::EditRole:
    case Qt::DisplayRole:
        switch (index.column()) {
        case Name:
            return e.displayName();
        case Size:
            return e.opensAsFolder() || e.kind == RemoteEntry::Kind::Symlink ? QString() : sizeText(e.size);
        case Modified:
            return QLocale().toString(QDateTime::fromSecsSinceEpoch(e.modified).toLocalTime(), QLocale::ShortFormat);
        case Permissions:
            return permissionText(e);
        case Owner:
            return e.owner;
        }
        return {};
    case kSortRole:
        switch (index.column()) {
        case Name:
            return e.displayName().toLower();
        case Size:
            return e.size;
        case Modified:
            return e.modified;
        case Permissions:
            return e.permissions & 07777;
        case Owner:
            return e.owner;
        }
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == Size ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case Qt::FontRole:
        return index.column() == Permissions ? QVariant(monoFont(12)) : QVariant();
    default:
        return {};
    }
}

QVariant RemoteListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* const titles[] = {"Name", "Size", "Modified", "Permissions", "Owner"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(titles[section]) : QString();
}

Qt::ItemFlags RemoteListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDropEnabled;
    if (index.isValid())
        f |= Qt::ItemIsDragEnabled;
    if (index.isValid() && index.column() == Name)
        f |= Qt::ItemIsEditable;
    return f;
}

bool RemoteListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.column() != Name)
        return false;
    const RemoteEntry& e = _entries.at(index.row());
    const QString newName = value.toString().trimmed();
    if (newName.isEmpty() || newName == e.displayName())
        return false;
    emit renameRequested(e.name, newName);
    return false; // the list changes when it is read again
}

QStringList RemoteListModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

QMimeData* RemoteListModel::mimeData(const QModelIndexList& indexes) const {
    QList<QByteArray> names;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid() || index.row() >= _entries.size())
            continue;
        const QByteArray& name = _entries.at(index.row()).name;
        if (!names.contains(name))
            names.append(name);
    }
    if (names.isEmpty() || !makeDragData)
        return nullptr;
    return makeDragData(names);
}

bool RemoteListModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const {
    // A drag out of this list is not taken back in: it would download, then upload.
    return data && data->hasUrls() && !qobject_cast<const FilesDragData*>(data);
}

bool RemoteListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                   const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    QStringList paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return false;
    emit filesDropped(paths);
    return true;
}

// Folders first in either direction, then the column's own order; hidden entries and
// those not matching the filter are left out.
class RemoteSortProxy : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    bool showHidden = false;
    QString filter;

    void refilter() { invalidateFilter(); }

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        const bool leftFolder = left.data(RemoteListModel::kFolderRole).toBool();
        const bool rightFolder = right.data(RemoteListModel::kFolderRole).toBool();
        if (leftFolder != rightFolder)
            return sortOrder() == Qt::AscendingOrder ? leftFolder : rightFolder;
        const QVariant a = left.data(RemoteListModel::kSortRole);
        const QVariant b = right.data(RemoteListModel::kSortRole);
        const QPartialOrdering order = QVariant::compare(a, b);
        if (order == QPartialOrdering::Equivalent) {
            // Ties fall back to the name, so the order never depends on the server's.
            return left.siblingAtColumn(RemoteListModel::Name).data(RemoteListModel::kSortRole).toString() <
                   right.siblingAtColumn(RemoteListModel::Name).data(RemoteListModel::kSortRole).toString();
        }
        return order == QPartialOrdering::Less;
    }
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        const QModelIndex index = sourceModel()->index(row, RemoteListModel::Name, parent);
        if (!showHidden && index.data(RemoteListModel::kHiddenRole).toBool())
            return false;
        return filter.isEmpty() || index.data(Qt::DisplayRole).toString().contains(filter, Qt::CaseInsensitive);
    }
};

// ---- the transfer queue ------------------------------------------------------------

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

// ---- dragging out -------------------------------------------------------------------

FilesDragData::FilesDragData(FileBrowserScreen* screen, QByteArray folder, QList<QByteArray> names)
    : _screen(screen), _folder(std::move(folder)), _names(std::move(names)) {}

QStringList FilesDragData::formats() const {
    return {QStringLiteral("text/uri-list")};
}

bool FilesDragData::hasFormat(const QString& mimeType) const {
    return mimeType == QLatin1String("text/uri-list");
}

QVariant FilesDragData::retrieveData(const QString& mimeType, QMetaType type) const {
    if (mimeType != QLatin1String("text/uri-list"))
        return {};
    if (!_fetched) {
        _fetched = true;
        if (_screen)
            _urls = _screen->_fetchForDrag(_folder, _names);
    }
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString) {
        QByteArray text;
        for (const QUrl& url : _urls)
            text += url.toEncoded() + "\r\n";
        return type.id() == QMetaType::QString ? QVariant(QString::fromUtf8(text)) : QVariant(text);
    }
    QVariantList urls;
    for (const QUrl& url : _urls)
        urls.append(url);
    return urls;
}

// ---- the screen --------------------------------------------------------------------

namespace {

// The drag folder goes after the client has ended, so no transfer writes into it
// while it is removed.
QCoro::Task<void> closeAndDelete(std::unique_ptr<SftpClient> client, std::unique_ptr<QTemporaryDir> dragDir) {
    SftpClient* c = client.get();
    co_await c->close(true);
    dragDir.reset();
}

// A remote name that is no valid local name cannot be saved under itself.
bool savableLocally(const QString& localName) {
    return !localName.isEmpty() && !localName.contains(QChar::ReplacementCharacter) &&
           !localName.contains(QLatin1Char('/')) && !localName.contains(QLatin1Char('\\')) &&
           localName != QLatin1String(".") && localName != QLatin1String("..");
}

// The conflict prompt: the three choices and "Apply to all".
QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> askConflict(QWidget* parent, QString name) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("conflictPrompt"));
    dialog->setWindowTitle(QStringLiteral("File already exists"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("“%1” already exists").arg(name), dialog);
    title->setFont(uiFont(17, QFont::DemiBold));
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* text = new QLabel(QStringLiteral("Replace it, skip this file, or keep both with a numbered name?"), dialog);
    text->setWordWrap(true);
    setTextColor(text, colors::muted);
    layout->addWidget(text);
    auto* all = new QCheckBox(QStringLiteral("Apply to all"), dialog);
    all->setObjectName(QStringLiteral("applyToAll"));
    layout->addWidget(all);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto choice = std::make_shared<std::optional<ConflictChoice>>();
    auto applyAll = std::make_shared<bool>(false);
    const std::pair<const char*, ConflictChoice> options[] = {
        {"Skip", ConflictChoice::Skip}, {"Keep both", ConflictChoice::KeepBoth}, {"Overwrite", ConflictChoice::Overwrite}};
    for (const auto& [label, value] : options) {
        auto* b = new QPushButton(QString::fromLatin1(label), dialog);
        b->setObjectName(QStringLiteral("conflict") + QString::fromLatin1(label).remove(QLatin1Char(' ')));
        QObject::connect(b, &QPushButton::clicked, dialog, [d = dialog.data(), choice, applyAll, all, v = value] {
            *choice = v;
            *applyAll = all->isChecked();
            d->accept();
        });
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    co_await awaitDialog(dialog);
    if (!*choice)
        co_return std::nullopt;
    co_return std::make_pair(**choice, *applyAll);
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

    _status = new QLabel(this);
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
    for (const QString& path : localPaths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        _client->enqueue({TransferRequest::Direction::Upload, info.absoluteFilePath(),
                          joinRemote(_path, info.fileName().toUtf8()),
                          _conflictForAll.value_or(ConflictChoice::Ask)});
    }
}

void FileBrowserScreen::download(const QList<QByteArray> names, QString folder) {
    if (!_client || _closed || !_connected)
        return;
    if (folder.isEmpty())
        folder = _options.downloadFolder;
    QDir().mkpath(folder);
    for (const QByteArray& name : names) {
        const QString localName = QString::fromUtf8(name);
        if (!savableLocally(localName)) {
            _showError(QStringLiteral("“%1” cannot be saved under this name on this computer.").arg(localName));
            continue;
        }
        _client->enqueue({TransferRequest::Direction::Download, QDir(folder).filePath(localName),
                          joinRemote(_path, name), _conflictForAll.value_or(ConflictChoice::Ask)});
    }
}

void FileBrowserScreen::_onTransferChanged(quint64 id) {
    if (!_client)
        return;
    for (const TransferState& s : _client->transfers()) {
        if (s.id != id)
            continue;
        _queue->update(s);
        if (s.status == Status::Conflict) {
            if (_conflictForAll)
                _client->resolve(id, *_conflictForAll);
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
}

QCoro::Task<void> FileBrowserScreen::_askConflict(quint64) {
    QPointer<FileBrowserScreen> self(this);
    _askingConflict = true;
    while (self && !_closed && !_pendingConflicts.isEmpty()) {
        const quint64 id = _pendingConflicts.first();
        QString name;
        for (const TransferState& s : _client->transfers())
            if (s.id == id)
                name = s.request.direction == TransferRequest::Direction::Upload
                           ? QFileInfo(s.request.localPath).fileName()
                           : QString::fromUtf8(remoteName(s.request.remotePath));
        std::optional<std::pair<ConflictChoice, bool>> answer;
        if (_options.askConflict)
            answer = co_await _options.askConflict(this, name);
        else
            answer = co_await askConflict(this, name);
        if (!self || _closed)
            co_return;
        _pendingConflicts.removeAll(id);
        const ConflictChoice choice = answer ? answer->first : ConflictChoice::Skip;
        if (answer && answer->second) {
            _conflictForAll = choice;
            for (quint64 other : std::exchange(_pendingConflicts, {}))
                _client->resolve(other, choice);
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
    QPointer<QInputDialog> dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("New folder"));
    dialog->setLabelText(QStringLiteral("Folder name"));
    auto chosen = std::make_shared<QString>();
    connect(dialog, &QInputDialog::textValueSelected, dialog, [chosen](const QString& text) { *chosen = text; });
    const int result = co_await awaitDialog(dialog);
    if (self && !_closed && result == QDialog::Accepted)
        co_await makeFolder(*chosen);
}

QCoro::Task<void> FileBrowserScreen::_askPermissions(QByteArray name) {
    const RemoteEntry* e = _model->entry(name);
    if (!e)
        co_return;
    QPointer<FileBrowserScreen> self(this);
    QPointer<QInputDialog> dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Permissions"));
    dialog->setLabelText(QStringLiteral("Mode of “%1” (octal, such as 644)").arg(e->displayName()));
    dialog->setTextValue(QString::number(e->permissions & 07777, 8));
    auto chosen = std::make_shared<QString>();
    connect(dialog, &QInputDialog::textValueSelected, dialog, [chosen](const QString& text) { *chosen = text; });
    const int result = co_await awaitDialog(dialog);
    if (!self || _closed || result != QDialog::Accepted)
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
        const QString localName = QString::fromUtf8(name);
        if (!savableLocally(localName)) {
            _showError(QStringLiteral("“%1” cannot be saved under this name on this computer.").arg(localName));
            continue;
        }
        const QString local = QDir(target).filePath(localName);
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
