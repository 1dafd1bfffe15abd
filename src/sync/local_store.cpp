/*
 * Maps vault items and the meta record onto two stores of a JsonLinesDatabase. open creates the
 * database object, and the other operations reach it through _requireOpen, which throws while
 * there is none. Reads decode records from the database's memory, and each write runs inside
 * transact, so its changes are kept or undone together.
 */
#include "sync/local_store.h"

#include "common/errors.h"

#include <QDir>

namespace velmor {

namespace {

const QString Items = QString::fromLatin1(LocalStore::ItemsStore);
const QString Meta = QString::fromLatin1(LocalStore::MetaStore);
const QString State = QString::fromLatin1(LocalStore::MetaKey);

Json metaOf(const Json* state) {
    return state && state->is_object() ? *state : Json::object();
}

} // namespace

LocalStore::LocalStore(QString folder, std::shared_ptr<DbFileIo> io)
    : _folder(std::move(folder)), _io(std::move(io)) {}

LocalStore::~LocalStore() = default;

QString LocalStore::filePath() const {
    return QDir(_folder).filePath(QStringLiteral("vault.db"));
}

void LocalStore::open() {
    if (_db)
        return;
    auto db = std::make_unique<JsonLinesDatabase>(filePath(), _io);
    // Opened through a local pointer: if this throws, _db stays null and the store still counts as
    // closed.
    db->open();
    _db = std::move(db);
}

void LocalStore::close() {
    _db.reset();
}

JsonLinesDatabase& LocalStore::_requireOpen() const {
    if (!_db)
        throw StateError("LocalStore.open() must be called first");
    return *_db;
}

QList<StoredItem> LocalStore::allItems() const {
    QList<StoredItem> items;
    if (const auto* records = _requireOpen().records(Items)) {
        items.reserve(qsizetype(records->size()));
        for (const auto& [id, record] : *records)
            items.append(StoredItem::fromRecord(id, record));
    }
    return items;
}

std::optional<StoredItem> LocalStore::item(const QString& id) const {
    if (const Json* record = _requireOpen().get(Items, id))
        return StoredItem::fromRecord(id, *record);
    return std::nullopt;
}

QList<StoredItem> LocalStore::dirtyItems() const {
    QList<StoredItem> items = allItems();
    // Filters after decoding, so an unreadable record makes this throw even if its dirty flag is
    // not set.
    items.removeIf([](const StoredItem& item) { return !item.dirty; });
    return items;
}

void LocalStore::putItem(const StoredItem& item) {
    _requireOpen().transact([&](JsonLinesDatabase::Transaction& t) { t.put(Items, item.id, item.toJson()); });
}

void LocalStore::putItems(const QList<StoredItem>& items) {
    if (items.isEmpty())
        return;
    _requireOpen().transact([&](JsonLinesDatabase::Transaction& t) {
        for (const StoredItem& item : items)
            t.put(Items, item.id, item.toJson());
    });
}

Json LocalStore::readMeta() const {
    return metaOf(_requireOpen().get(Meta, State));
}

void LocalStore::updateMeta(const std::function<void(Json& meta)>& change) {
    _requireOpen().transact([&](JsonLinesDatabase::Transaction& t) {
        // change edits a copy, so the stored map is untouched until put, and keys that change does
        // not mention are carried over.
        Json meta = metaOf(t.get(Meta, State));
        change(meta);
        t.put(Meta, State, std::move(meta));
    });
}

qint64 LocalStore::readCursor() const {
    return optionalInteger(readMeta(), "cursor").value_or(0);
}

void LocalStore::writeCursor(qint64 cursor) {
    updateMeta([cursor](Json& meta) { meta["cursor"] = cursor; });
}

void LocalStore::acknowledgePush(const QList<QPair<QString, QString>>& idToPushedHlc) {
    _requireOpen().transact([&](JsonLinesDatabase::Transaction& t) {
        for (const auto& [id, pushedHlc] : idToPushedHlc) {
            const Json* record = t.get(Items, id);
            if (!record || !record->is_object())
                continue;
            // An item edited after its push was prepared holds a newer clock text than pushedHlc.
            // Clearing its flag would drop that edit from the next dirtyItems, so it stays dirty.
            const auto hlc = record->find("hlc");
            if (hlc == record->end() || !hlc->is_string() ||
                hlc->get_ref<const std::string&>() != toStd(pushedHlc))
                continue;
            // Copied because record points into the database's own memory, which put is about to
            // replace.
            Json updated = *record;
            updated["dirty"] = false;
            t.put(Items, id, std::move(updated));
        }
    });
}

void LocalStore::clear() {
    JsonLinesDatabase& db = _requireOpen();
    // Items go first. If the second transaction fails, the items are already gone and the meta
    // record remains.
    db.transact([](JsonLinesDatabase::Transaction& t) { t.clearStore(Items); });
    db.transact([](JsonLinesDatabase::Transaction& t) { t.clearStore(Meta); });
}

} // namespace velmor
