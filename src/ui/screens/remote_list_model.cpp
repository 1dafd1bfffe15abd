#include "ui/screens/remote_list_model.h"

#include "ui/elements/icons.h"
#include "ui/screens/files_drag_data.h"
#include "ui/theme/theme.h"

#include <QDateTime>
#include <QLocale>
#include <QUrl>

namespace velmor::ui {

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
        // A tooltip takes a text that looks like markup as markup: the name goes in
        // escaped, inside markup of our own, so it shows exactly as it is.
        return index.column() == Name ? QVariant(QStringLiteral("<p style=\"white-space:pre\">%1</p>")
                                                     .arg(e.displayName().toHtmlEscaped()))
                                      : QVariant();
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

bool RemoteSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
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

bool RemoteSortProxy::filterAcceptsRow(int row, const QModelIndex& parent) const {
    const QModelIndex index = sourceModel()->index(row, RemoteListModel::Name, parent);
    if (!showHidden && index.data(RemoteListModel::kHiddenRole).toBool())
        return false;
    return filter.isEmpty() || index.data(Qt::DisplayRole).toString().contains(filter, Qt::CaseInsensitive);
}

} // namespace velmor::ui
