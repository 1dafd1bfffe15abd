#pragma once
// The device's only persistent storage: the sealed vault items (store "vault_items",
// one record per item id) and the meta record (store "meta", key "state": server URL,
// email, account flag, device id, last sync time, last clock value, pull cursor), all
// in one file, vault.db, in the application folder.
//
// Synchronous: every operation works on memory and, when it writes, appends its lines
// to the file and flushes them to the device before it returns; one operation is one
// transaction. Reads are served from memory. Owned by the controller and used on the
// UI thread only.
//
// Failures: every operation except open, close, isOpen, filePath and putItems with an
// empty list raises StateError("LocalStore.open() must be called first") while the
// store is closed. open raises StorageError or FormatError when the folder or file
// cannot be used or the file cannot be read even strictly; the store then stays
// closed. A write that cannot reach the file raises StorageError with the I/O error's
// text and leaves memory as it was before the operation.

#include "common/json.h"
#include "common/platform.h"
#include "sync/local_store_db_io.h"
#include "sync/stored_item.h"

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>
#include <memory>

namespace velmor {

class LocalStore {
public:
    // folder: where vault.db lives (created on open); io: the file system to use.
    explicit LocalStore(QString folder = platform::appDataDir(),
                        std::shared_ptr<DbFileIo> io = makeSystemDbFileIo());
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Creates the folder, opens (repairing if need be) vault.db; nothing while open.
    void open();
    // Drops the open database; a later open reads the file again.
    void close();
    bool isOpen() const { return _db != nullptr; }

    // Every item, in code-unit order of the id. A record that cannot be read as an
    // item raises TypeError (StoredItem::fromRecord).
    QList<StoredItem> allItems() const;
    // The items of allItems whose dirty flag is set, in the same order.
    QList<StoredItem> dirtyItems() const;
    // The item stored under `id` (deletion markers included), or none.
    std::optional<StoredItem> item(const QString& id) const;

    // Writes the item's record under its id, replacing any earlier one.
    void putItem(const StoredItem& item);
    // Writes all items in one transaction, in list order; an empty list does nothing,
    // even while closed.
    void putItems(const QList<StoredItem>& items);

    // A copy of the meta map; an empty object when there is no "state" record (or
    // the record is not an object).
    Json readMeta() const;
    // Reads the meta map, lets change edit the copy and writes the whole map back, in
    // one transaction. When change throws, nothing is written.
    void updateMeta(const std::function<void(Json& meta)>& change);

    // The meta value "cursor" as an integer, 0 when absent; TypeError when it is not
    // a number.
    qint64 readCursor() const;
    void writeCursor(qint64 cursor);

    // For each (id, pushed clock text), in order and in one transaction: when the
    // item's record still has that "hlc", writes it back with "dirty" false and every
    // other key unchanged; otherwise (changed again since, or no record) leaves it.
    void acknowledgePush(const QList<QPair<QString, QString>>& idToPushedHlc);

    // Deletes every item, then the meta record: two transactions, one deletion line
    // per record.
    void clear();

    // The vault.db path.
    QString filePath() const;
    // The open database, for diagnostics and tests; null while closed.
    const JsonLinesDatabase* database() const { return _db.get(); }

    static constexpr const char* ItemsStore = "vault_items";
    static constexpr const char* MetaStore = "meta";
    static constexpr const char* MetaKey = "state";

private:
    JsonLinesDatabase& _requireOpen() const;

    QString _folder;
    std::shared_ptr<DbFileIo> _io;
    std::unique_ptr<JsonLinesDatabase> _db;
};

} // namespace velmor
