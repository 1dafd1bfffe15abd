#pragma once
// The vault.db file: an append-only log of JSON lines replayed into memory.
//
// Format (UTF-8; each line one compact JSON object ended by "\n"; "\r" and "\r\n" are
// read as line ends too):
//   1. header, the first line: {"version":1,"tessary":1}. A later line with "version"
//      and no "key" replaces it. A header naming a "codec" cannot be read.
//   2. record lines, appended in commit order, keys in this order:
//        "key"      the record key (text)
//        "deleted"  true, only on a line that deletes the record
//        "store"    the store's name, left out for the default store "_main"
//        "value"    the record's whole value, only on a line that does not delete
//      A later line for the same store and key supersedes the earlier one.
//
// Replay on open: a tolerant pass over the text skips lines that are not JSON or lack a
// value (the file is then "damaged"); it gives way to a strict pass over the bytes
// (split at every "\r" and "\n", pieces that are not UTF-8 dropped) when the bytes are
// not UTF-8, a line is JSON but not an object, or a header names a codec. In the strict
// pass any such line fails the open. A first line that is not a header, or a line with
// neither "key" nor "version", stops the replay there. A damaged file is rewritten from
// memory at once (one with no header starts empty); so is a file whose obsolete lines
// number more than 5 and more than a fifth of all lines, on open and after each
// transaction.
//
// Rewrite: the whole of memory (header, then store by store in the order the stores
// were first met, records in key order) goes to "~vault.db", which is flushed and then
// renamed over vault.db in one atomic step. A "~vault.db" found without a vault.db is
// the finished result of an interrupted rewrite and becomes vault.db.
//
// Durability and failure: a transaction's lines are written and flushed to the device
// before transact() returns. When that fails, the bytes written are cut off again,
// memory is put back as it was before the transaction, and StorageError carries the
// I/O error's text; so memory and file never silently diverge. Should even the cut
// fail, the next transaction is written as a full rewrite instead of an append.
//
// All file access goes through DbFileIo, so tests can inject devices that fail. One
// JsonLinesDatabase per file; not thread-safe (the owner's thread only).

#include "common/errors.h"
#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmor {

// A failure to read or write the database file. what() is the I/O error's text.
class StorageError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// A file open for writing. Closed when destroyed. Every failure raises StorageError.
class DbFile {
public:
    virtual ~DbFile() = default;
    virtual qint64 size() = 0;
    // Writes every byte or fails.
    virtual void write(const QByteArray& bytes) = 0;
    // Flushes what was written to the storage device (fsync / FlushFileBuffers).
    virtual void sync() = 0;
    // Cuts the file back to the given size.
    virtual void truncate(qint64 size) = 0;
};

// The few file-system operations the database uses. Every failure raises StorageError.
class DbFileIo {
public:
    virtual ~DbFileIo() = default;
    // Creates the folder with any missing parents.
    virtual void makeFolder(const QString& path) = 0;
    virtual bool exists(const QString& path) = 0;
    virtual QByteArray readAll(const QString& path) = 0;
    // Opens for appending, creating the file when missing.
    virtual std::unique_ptr<DbFile> openAppend(const QString& path) = 0;
    // Creates the file empty, replacing any file of that name.
    virtual std::unique_ptr<DbFile> create(const QString& path) = 0;
    // Removes the file; a missing file is not an error.
    virtual void remove(const QString& path) = 0;
    // Renames `from` over `to` in one atomic step and makes the change durable.
    virtual void replace(const QString& from, const QString& to) = 0;
};

// The operating system's files. The folder it makes and the files it opens or creates
// are private to the user (platform::makePrivateFolder, platform::openPrivate).
std::shared_ptr<DbFileIo> makeSystemDbFileIo();

class JsonLinesDatabase {
public:
    using Records = std::map<QString, Json>; // live records in key (code-unit) order

    // A transaction's view: reads see its own earlier writes.
    class Transaction {
    public:
        const Json* get(const QString& store, const QString& key) const;
        // Null when the store was never created.
        const Records* records(const QString& store) const;
        // Sets the record (one line).
        void put(const QString& store, const QString& key, Json value);
        // Deletes the record (one line); nothing when it is absent.
        void remove(const QString& store, const QString& key);
        // Deletes every record of the store, one line each.
        void clearStore(const QString& store);

    private:
        friend class JsonLinesDatabase;
        explicit Transaction(JsonLinesDatabase& db) : _db(db) {}
        JsonLinesDatabase& _db;
    };

    // path: the vault.db file; its folder is created on open.
    JsonLinesDatabase(QString path, std::shared_ptr<DbFileIo> io);

    // Finds or creates the file, replays and repairs it. Failure (folder or file not
    // usable, an unreadable line in the strict pass) raises and leaves memory empty.
    void open();

    // Runs body as one transaction and persists its lines before returning. When body
    // throws or the file cannot be written, memory is left as it was and the exception
    // propagates. A transaction with no writes touches nothing.
    void transact(const std::function<void(Transaction&)>& body);

    const Json* get(const QString& store, const QString& key) const;
    const Records* records(const QString& store) const;
    // Every store in memory, "_main" first, then in the order they were created.
    QStringList storeNames() const;

    const QString& path() const { return _path; }
    QString rewritePath() const;
    // Lines in the file and how many of them a later line superseded (for the rewrite
    // rule; exposed for tests and diagnostics).
    qint64 lineCount() const { return _lineCount; }
    qint64 obsoleteCount() const { return _obsoleteCount; }

    // The line the database writes for a record, without the line feed.
    static std::string recordLine(const std::string& store, const QString& key, const Json* value);

private:
    struct Store {
        std::string name;
        Records records;
    };
    struct Undo {
        size_t store;
        QString key;
        std::optional<Json> previous;
    };
    struct Replay;

    Store& storeFor(const std::string& name);
    const Store* findStore(const std::string& name) const;
    void reset();
    bool replay(const QByteArray& data, bool strict, Replay& r);
    void write(size_t store, const QString& key, std::optional<Json> value);
    void persist(const QByteArray& lines);
    void rewrite();
    bool rewriteDue() const;

    QString _path;
    std::shared_ptr<DbFileIo> _io;
    Json _header;               // null until a header is read or written
    std::vector<Store> _stores; // "_main" first, then in order of creation
    qint64 _lineCount = 0;
    qint64 _obsoleteCount = 0;
    bool _endsWithLineBreak = true; // false when the file's last line lacks its end
    bool _mustRewrite = false;      // the file cannot take appends until rewritten
    // Set while a transaction runs.
    std::vector<Undo>* _undo = nullptr;
    QByteArray* _pending = nullptr;
};

} // namespace velmor
