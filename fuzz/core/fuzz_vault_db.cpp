// Feeds arbitrary bytes to the vault.db replay and checks that opening either fails
// cleanly (leaving the file alone) or yields a store whose file replays to exactly what
// memory holds, before and after further writes.
#include "common/errors.h"
#include "sync/local_store.h"

#include <QMap>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace velmor;

namespace {

class MemoryIo final : public DbFileIo {
public:
    QMap<QString, QByteArray> files;

    void makeFolder(const QString&) override {}
    bool exists(const QString& path) override { return files.contains(path); }
    QByteArray readAll(const QString& path) override { return files.value(path); }
    std::unique_ptr<DbFile> openAppend(const QString& path) override {
        return std::make_unique<File>(files[path]);
    }
    std::unique_ptr<DbFile> create(const QString& path) override {
        files[path].clear();
        return std::make_unique<File>(files[path]);
    }
    void remove(const QString& path) override { files.remove(path); }
    void replace(const QString& from, const QString& to) override { files[to] = files.take(from); }

private:
    class File final : public DbFile {
    public:
        explicit File(QByteArray& bytes) : _bytes(bytes) {}
        qint64 size() override { return _bytes.size(); }
        void write(const QByteArray& b) override { _bytes += b; }
        void sync() override {}
        void truncate(qint64 size) override { _bytes.truncate(size); }

    private:
        QByteArray& _bytes;
    };
};

// The content: every non-empty store's records. Store order is left out: a store that
// never held a record is not in the file, so its place among the others is not kept.
std::string snapshot(const JsonLinesDatabase& db) {
    std::map<std::string, std::string> stores;
    for (const QString& name : db.storeNames()) {
        Json store = Json::object();
        for (const auto& [key, value] : *db.records(name))
            store[key.toStdString()] = value;
        if (!store.empty())
            stores[name.toStdString()] = dumpCompact(store);
    }
    std::string all;
    for (const auto& [name, records] : stores)
        all += name + "=" + records + "\n";
    return all;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void same(const std::string& replayed, const std::string& memory, const char* what) {
    if (replayed != memory)
        std::fprintf(stderr, "replayed: %s\nmemory:   %s\n", replayed.c_str(), memory.c_str());
    check(replayed == memory, what);
}

std::string reopened(const std::shared_ptr<MemoryIo>& io) {
    LocalStore again("/v", io);
    again.open(); // a file this store wrote must always open
    return snapshot(*again.database());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto io = std::make_shared<MemoryIo>();
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    io->files["/v/vault.db"] = input;
    LocalStore store("/v", io);
    try {
        store.open();
    } catch (const FormatError&) {
        check(!store.isOpen(), "failed open left the store open");
        check(io->files.value("/v/vault.db") == input, "failed open changed the file");
        return 0;
    }
    const std::string first = snapshot(*store.database());
    same(reopened(io), first, "replaying the opened file gives other content");

    // Readers may refuse malformed records, but only with TypeError.
    try {
        store.allItems();
    } catch (const TypeError&) {
    }
    try {
        store.readCursor();
    } catch (const TypeError&) {
    }
    store.readMeta();

    store.putItem({"fuzz-item", VaultKind::Identity, "c", "n", "m", "h", false, 1, true});
    store.updateMeta([](Json& meta) { meta["deviceId"] = "d"; });
    store.acknowledgePush({{"fuzz-item", "h"}});
    same(reopened(io), snapshot(*store.database()), "written file replays to other content");
    store.clear();
    same(reopened(io), snapshot(*store.database()), "cleared file replays to other content");
    return 0;
}
