#pragma once
// The list of one remote folder as the file browser shows it: RemoteListModel holds the
// entries of the folder on screen (as the server listed them, names as raw bytes) and
// RemoteSortProxy puts them in the order shown (folders first, then the chosen column)
// and leaves out hidden entries and those that do not match the filter. The model
// also carries drags out of the list (the screen makes their data) and drops of local
// files onto it (filesDropped). A UI-thread model like any other.

#include "ssh/sftp_client.h"

#include <QAbstractTableModel>
#include <QMimeData>
#include <QSortFilterProxyModel>
#include <functional>

namespace velmor::ui {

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
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    // Makes the data of a drag of these entries (the screen's dragData).
    std::function<QMimeData*(const QList<QByteArray>&)> makeDragData;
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

// Folders first in either direction, then the column's own order; hidden entries and
// those not matching the filter are left out.
class RemoteSortProxy : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    bool showHidden = false;
    QString filter;

    void refilter() { invalidateFilter(); }

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
};

} // namespace velmor::ui
