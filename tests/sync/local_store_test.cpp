/*
 * Exercises LocalStore against a real folder in a temporary directory and compares three things:
 * what the store holds in memory, the exact bytes of vault.db, and what a second store reads when
 * it replays that file. The file is a log of JSON lines, so the tests cover appending, replaying
 * damaged logs, and rewriting the log once too many lines are obsolete. FaultyIo stands between
 * the store and the disk to make writes, truncation or renaming fail at a chosen point. After a
 * failure, memory and a replay of the file must still agree once writing works again.
 */
#include "common/errors.h"
#include "sync/local_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace velmor;

namespace {

// Includes the line feed. The replay tables use a header without it, so that each case can choose
// its own line end.
const char* const Header = "{\"version\":1,\"tessary\":1}\n";

// The real file system, with writes that fail once a byte budget is spent (a full
// disk), and switches that make cutting a file back or renaming fail.
class FaultyIo final : public DbFileIo {
public:
    qint64 budget = -1; // bytes that may still be written; -1: no limit
    bool failTruncate = false;
    bool failReplace = false;

    void makeFolder(const QString& path) override { _real->makeFolder(path); }
    bool exists(const QString& path) override { return _real->exists(path); }
    QByteArray readAll(const QString& path) override { return _real->readAll(path); }
    // Opened and created files are both wrapped, so appends to the log and the writes of a rewrite
    // draw on the same budget.
    std::unique_ptr<DbFile> openAppend(const QString& path) override {
        return std::make_unique<File>(*this, _real->openAppend(path));
    }
    std::unique_ptr<DbFile> create(const QString& path) override {
        return std::make_unique<File>(*this, _real->create(path));
    }
    void remove(const QString& path) override { _real->remove(path); }
    void replace(const QString& from, const QString& to) override {
        // Thrown before the real call, so both files stay in place, as after a rename the system
        // refused.
        if (failReplace)
            throw StorageError("Access is denied");
        _real->replace(from, to);
    }

private:
    class File final : public DbFile {
    public:
        // Keeps a reference to the FaultyIo and reads its switches on each call, so a test can
        // change them while the store holds the file open. The FaultyIo must outlive its files.
        File(FaultyIo& io, std::unique_ptr<DbFile> real) : _io(io), _real(std::move(real)) {}
        qint64 size() override { return _real->size(); }
        void write(const QByteArray& bytes) override {
            // A write that does not fit leaves its first part in the file before it throws, as a
            // full disk can. With a budget of 60 and a line of 160 bytes, 60 bytes land and the
            // budget drops to 0, so later writes fail as well. A write of exactly the budget still
            // passes.
            if (_io.budget >= 0 && bytes.size() > _io.budget) {
                _real->write(bytes.left(_io.budget));
                _io.budget = 0;
                throw StorageError("No space left on device");
            }
            if (_io.budget >= 0)
                _io.budget -= bytes.size();
            _real->write(bytes);
        }
        void sync() override { _real->sync(); }
        void truncate(qint64 size) override {
            // The store cannot cut a half-written line off again while this is set.
            if (_io.failTruncate)
                throw StorageError("Input/output error");
            _real->truncate(size);
        }

    private:
        FaultyIo& _io;
        std::unique_ptr<DbFile> _real;
    };

    std::shared_ptr<DbFileIo> _real = makeSystemDbFileIo();
};

// Items made here differ only in id, hlc and dirty flag unless a test changes more, which makes
// whole lines and whole items easy to compare.
StoredItem item(const QString& id, const QString& hlc = "h", bool dirty = true) {
    return {id, VaultKind::Host, "c-" + id, "n", "m", hlc, false, 1700000000000, dirty};
}

// The log line for an item, built by the database's own recordLine and without a line feed, so
// callers add the line end they need.
QString itemLine(const StoredItem& i) {
    const Json record = i.toJson();
    return QString::fromStdString(JsonLinesDatabase::recordLine("vault_items", i.id, &record));
}

class LocalStoreTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // Two levels below the temporary directory, and neither exists at first, so open has to create
    // both.
    QString folder() const { return tmp.filePath("app/velmor"); }
    QString dbPath() const { return folder() + "/vault.db"; }
    QString rewritePath() const { return folder() + "/~vault.db"; }

    QByteArray fileBytes(const QString& path = {}) const {
        QFile f(path.isEmpty() ? dbPath() : path);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A file that
        // fails to open gives empty bytes and a recorded failure.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        return f.readAll();
    }
    void writeFile(const QByteArray& bytes, const QString& path = {}) const {
        // Tests call this before any store has been opened, so the folder may not exist yet.
        QDir().mkpath(folder());
        QFile f(path.isEmpty() ? dbPath() : path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Counts line feeds, so the header is included and a last line without a line end is not.
    qsizetype lineCount() const { return fileBytes().count('\n'); }

    // Everything a reader can see: the items and the meta map, as JSON text.
    static std::string snapshot(const LocalStore& s) {
        // The id is stored next to each record because the record's JSON does not contain it; in
        // the log it is the line's key.
        Json all = Json::array();
        for (const StoredItem& i : s.allItems())
            all.push_back(Json{{"id", toStd(i.id)}, {"record", i.toJson()}});
        return dumpCompact(Json{{"items", all}, {"meta", s.readMeta()}});
    }
    // Replays the file with a second store, often while the first one is still open, so it shows
    // what reached the file and not what the first store remembers. It uses the system's file
    // access even when the first store runs on a FaultyIo.
    std::string reopenedSnapshot() const {
        LocalStore again(folder());
        again.open();
        return snapshot(again);
    }
};

TEST_F(LocalStoreTest, OpeningCreatesFolderAndHeaderOnlyFile) {
    LocalStore store(folder());
    EXPECT_EQ(store.filePath(), dbPath());
    store.open();
    EXPECT_EQ(fileBytes(), Header);
    EXPECT_TRUE(store.allItems().isEmpty());
    EXPECT_TRUE(store.dirtyItems().isEmpty());
    EXPECT_EQ(store.readMeta(), Json::object());
    EXPECT_EQ(store.readCursor(), 0);
    store.open(); // no-op while open
    store.close();
    store.open();
    EXPECT_EQ(fileBytes(), Header);
}

TEST_F(LocalStoreTest, ClosedStoreRefusesEveryOperation) {
    LocalStore store(folder());
    const std::function<void()> operations[] = {
        [&] { store.allItems(); },          [&] { store.dirtyItems(); },
        [&] { store.putItem(item("a")); },  [&] { store.putItems({item("a")}); },
        [&] { store.readMeta(); },          [&] { store.updateMeta([](Json&) {}); },
        [&] { store.readCursor(); },        [&] { store.writeCursor(1); },
        [&] { store.acknowledgePush({}); }, [&] { store.clear(); },
    };
    // The first round covers a store that was not opened yet, the second one that was opened and
    // closed again.
    for (int round = 0; round < 2; ++round) {
        for (const auto& op : operations) {
            try {
                op();
                // Without this an operation that quietly succeeds would pass, since only the
                // exception is examined.
                ADD_FAILURE() << "operation ran on a closed store";
            } catch (const StateError& e) {
                EXPECT_STREQ(e.what(), "LocalStore.open() must be called first");
            }
        }
        // An empty list has nothing to write and returns before the store asks whether it is open.
        EXPECT_NO_THROW(store.putItems({}));
        store.open();
        store.close(); // closed again for the second round
    }
}

// Pins the file format down to key order and spacing. Each change appends a full record: the meta
// map is a single record under the key state and is written whole on each update, with the cursor
// as one more entry in it.
TEST_F(LocalStoreTest, WritesLinesByteForByte) {
    LocalStore store(folder());
    store.open();
    store.putItem(item("b"));
    store.updateMeta([](Json& m) {
        m["deviceId"] = "dev";
        m["hasAccount"] = true;
    });
    store.writeCursor(42);
    store.updateMeta([](Json& m) { m["deviceId"] = "dev2"; }); // keeps first-set key order
    store.putItems({item("a"), item("c", "h", false)});
    const QByteArray expected =
        QByteArray(Header) +
        R"({"key":"b","store":"vault_items","value":{"kind":"host","cipher":"c-b","nonce":"n","mac":"m","hlc":"h","deleted":false,"updatedAt":1700000000000,"dirty":true}})"
        "\n"
        R"({"key":"state","store":"meta","value":{"deviceId":"dev","hasAccount":true}})"
        "\n"
        R"({"key":"state","store":"meta","value":{"deviceId":"dev","hasAccount":true,"cursor":42}})"
        "\n"
        R"({"key":"state","store":"meta","value":{"deviceId":"dev2","hasAccount":true,"cursor":42}})"
        "\n"
        R"({"key":"a","store":"vault_items","value":{"kind":"host","cipher":"c-a","nonce":"n","mac":"m","hlc":"h","deleted":false,"updatedAt":1700000000000,"dirty":true}})"
        "\n"
        R"({"key":"c","store":"vault_items","value":{"kind":"host","cipher":"c-c","nonce":"n","mac":"m","hlc":"h","deleted":false,"updatedAt":1700000000000,"dirty":false}})"
        "\n";
    EXPECT_EQ(fileBytes(), expected);
    EXPECT_EQ(store.readCursor(), 42);
    QStringList ids;
    for (const StoredItem& i : store.allItems())
        ids << i.id;
    // Items come back in id order and not in the order written, where b was first.
    EXPECT_EQ(ids, QStringList({"a", "b", "c"}));
    // Items a and b; c was stored with its dirty flag off.
    EXPECT_EQ(store.dirtyItems().size(), 2);
    EXPECT_EQ(reopenedSnapshot(), snapshot(store));
    // A change that throws writes nothing.
    EXPECT_THROW(store.updateMeta([](Json& m) {
        // The map is changed before the throw, so an update that worked directly on the stored map
        // would leave email behind in memory.
        m["email"] = "x";
        throw StateError("stop");
    }),
                 StateError);
    EXPECT_EQ(fileBytes(), expected);
    EXPECT_FALSE(store.readMeta().contains("email"));
}

TEST_F(LocalStoreTest, ItemsAreOrderedByCodeUnits) {
    LocalStore store(folder());
    store.open();
    // U+FF5E sorts after U+1F600 (a surrogate pair) in UTF-16 code units.
    const QString ids[] = {QString::fromUtf8("\xef\xbd\x9e"), QString::fromUtf8("\xf0\x9f\x98\x80"), "Z", "a",
                           "B"};
    for (const QString& id : ids)
        store.putItem(item(id));
    QStringList order;
    for (const StoredItem& i : store.allItems())
        order << i.id;
    // U+1F600 starts with the code unit D83D, which is below FF5E. Comparing code points or UTF-8
    // bytes would swap the last two, and a locale-aware sort would not put Z before a.
    EXPECT_EQ(order, QStringList({"B", "Z", "a", QString::fromUtf8("\xf0\x9f\x98\x80"),
                                  QString::fromUtf8("\xef\xbd\x9e")}));
    EXPECT_EQ(reopenedSnapshot(), snapshot(store));
}

// An acknowledgement names an id and the hlc that was pushed. It clears the dirty flag only while
// the stored item still has that hlc; otherwise an edit made during the push would not be sent.
TEST_F(LocalStoreTest, AcknowledgePushClearsOnlyUnchangedItems) {
    LocalStore store(folder());
    store.open();
    store.putItems({item("a", "h1"), item("b", "h1"), item("c", "h1")});
    store.putItem(item("b", "h2")); // changed again after the push
    const qsizetype before = lineCount();
    store.acknowledgePush({{"a", "h1"}, {"b", "h1"}, {"missing", "h1"}, {"c", "h1"}});
    // One line each for a and c. The entry for b carries h1 while the store holds h2, and missing
    // is not in the store, so neither writes anything.
    EXPECT_EQ(lineCount(), before + 2);
    QStringList dirty;
    for (const StoredItem& i : store.dirtyItems())
        dirty << i.id;
    EXPECT_EQ(dirty, QStringList({"b"}));
    // The acknowledged item keeps all its other fields, including its hlc.
    StoredItem a = item("a", "h1", false);
    EXPECT_EQ(store.allItems().first(), a);
    store.acknowledgePush({{"missing", "h1"}});
    EXPECT_EQ(lineCount(), before + 2); // nothing to write, nothing appended
}

TEST_F(LocalStoreTest, RewritesWhenObsoleteLinesPassThresholds) {
    LocalStore store(folder());
    store.open();
    store.putItem(item("a", "h0"));
    // Reopen: 2 lines, no obsolete ones; the shape of a freshly rewritten file.
    store.close();
    store.open();
    ASSERT_EQ(lineCount(), 2);
    // Each write of the same key makes the previous line obsolete. Five writes give 2 + 5 = 7
    // lines with 5 obsolete, which is still tolerated.
    for (int i = 1; i <= 5; ++i)
        store.putItem(item("a", QString("h%1").arg(i)));
    EXPECT_EQ(lineCount(), 7);
    EXPECT_EQ(store.database()->obsoleteCount(), 5);
    // The sixth obsolete line sets off the rewrite, which keeps only the header and the live line.
    // The new value must be in the rewritten file, not lost between the append and the swap.
    store.putItem(item("a", "h6"));
    EXPECT_EQ(lineCount(), 2);
    EXPECT_EQ(store.database()->lineCount(), 2);
    EXPECT_EQ(store.database()->obsoleteCount(), 0);
    EXPECT_EQ(fileBytes(), Header + itemLine(item("a", "h6")).toUtf8() + "\n");
    EXPECT_FALSE(QFile::exists(rewritePath()));
    // The same rule applies on opening.
    store.close();
    QByteArray log = Header;
    // Six versions of a leave five obsolete lines. With the header, b and c that makes nine lines.
    for (int i = 0; i < 6; ++i)
        log += itemLine(item("a", QString("h%1").arg(i))).toUtf8() + "\n";
    log += itemLine(item("b")).toUtf8() + "\n";
    log += itemLine(item("c")).toUtf8() + "\n";
    writeFile(log); // 9 lines, 5 obsolete: kept
    store.open();
    EXPECT_EQ(lineCount(), 9);
    store.close();
    writeFile(log + itemLine(item("a", "h9")).toUtf8() + "\n"); // 10 lines, 6 obsolete
    store.open();
    // The header and one line each for a, b and c.
    EXPECT_EQ(lineCount(), 4);
    EXPECT_EQ(store.allItems().first().hlc, "h9");
}

// One log file and what opening it must give. Since an empty afterOpen means unchanged, a case
// that expects an altered file has to spell out its bytes.
struct ReplayCase {
    const char* name;
    QByteArray file;
    const char* items;    // ids and hlc texts in memory after opening, "id=hlc,..."
    const char* meta;     // the meta map as JSON text
    QByteArray afterOpen; // the file after opening; empty: unchanged
};

// Shows ids and hlc texts only, which is enough to tell which version of an item won the replay.
QString describe(const LocalStore& s) {
    QStringList parts;
    for (const StoredItem& i : s.allItems())
        parts << i.id + "=" + i.hlc;
    return parts.join(',');
}

// Files whose bytes are valid UTF-8 get a tolerant pass: blank lines and lines without a usable
// key or value are skipped, a broken end is cut off, and the file is written back clean. A first
// line that is no header discards everything after it. A single invalid byte sequence switches to
// a byte-level reader, which drops that line but leaves the file as it is.
TEST_F(LocalStoreTest, ReplayAndRepairTable) {
    // The hlc texts 1 and 2 show up in describe as a=1 and b=2.
    const QByteArray a = itemLine(item("a", "1")).toUtf8();
    const QByteArray b = itemLine(item("b", "2")).toUtf8();
    const QByteArray meta = R"({"key":"state","store":"meta","value":{"deviceId":"d"}})";
    const QByteArray h = "{\"version\":1,\"tessary\":1}";
    const ReplayCase cases[] = {
        {"plain log", h + "\n" + a + "\n" + meta + "\n", "a=1", R"({"deviceId":"d"})", {}},
        {"CR and CRLF line ends", h + "\r\n" + a + "\r" + b + "\r\n", "a=1,b=2", "{}", {}},
        {"cut-off last line dropped", h + "\n" + a + "\n" + b.left(40), "a=1", "{}", h + "\n" + a + "\n"},
        {"first line not JSON", "garbage\n" + a + "\n", "", "{}", h + "\n"},
        {"first line JSON but not an object", "[1]\n" + a + "\n", "", "{}", h + "\n"},
        {"first line without version", a + "\n" + b + "\n", "", "{}", h + "\n"},
        {"empty line in the middle", h + "\n" + a + "\n\n" + b + "\n", "a=1,b=2", "{}",
         h + "\n" + a + "\n" + b + "\n"},
        {"line without value skipped", h + "\n" + R"({"key":"x","store":"vault_items"})" + "\n" + b + "\n",
         "b=2", "{}", h + "\n" + b + "\n"},
        {"line with neither key nor version stops replay",
         h + "\n" + a + "\n" + R"({"other":1})" + "\n" + b + "\n", "a=1", "{}", h + "\n" + a + "\n"},
        {"deletion line",
         h + "\n" + a + "\n" + b + "\n" + R"({"key":"a","deleted":true,"store":"vault_items"})" + "\n",
         "b=2",
         "{}",
         {}},
        {"later header replaces the first",
         h + "\n" + a + "\n" + R"({"version":2,"tessary":1})" + "\n",
         "a=1",
         "{}",
         {}},
        {"invalid UTF-8 line dropped by the byte-level reader",
         h + "\n" + a + "\n" + "{\"key\":\"\xff\xfe\"}" + "\n" + b + "\n",
         "a=1,b=2",
         "{}",
         {}},
        {"nesting too deep counts as unreadable",
         h + "\n" + a + "\n" + R"({"key":"d","store":"vault_items","value":)" + QByteArray(5000, '[') +
             QByteArray(5000, ']') + "}\n",
         "a=1", "{}", h + "\n" + a + "\n"},
        {"number beyond the double range counts as unreadable",
         h + "\n" + a + "\n" + R"({"key":"i","store":"vault_items","value":1e400})" + "\n", "a=1", "{}",
         h + "\n" + a + "\n"},
        {"non-ASCII text stays in the tolerant pass",
         h + "\n" + itemLine(item("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "3")).toUtf8() + "\nnot json\n",
         "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80=3", "{}",
         h + "\n" + itemLine(item("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "3")).toUtf8() + "\n"},
        {"key that is not a text skipped",
         h + "\n" + R"({"key":5,"store":"vault_items","value":{}})" + "\n" + a + "\n", "a=1", "{}",
         h + "\n" + a + "\n"},
        {"only a line end", "\n", "", "{}", h + "\n"},
        {"only bytes that are not UTF-8", "\xff\xfe", "", "{}", h + "\n"},
    };
    // Each case overwrites the file of the one before it and opens it with a fresh store.
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        LocalStore store(folder());
        store.open();
        EXPECT_EQ(describe(store), c.items);
        EXPECT_EQ(store.readMeta(), Json::parse(c.meta));
        EXPECT_EQ(fileBytes(), c.afterOpen.isEmpty() ? c.file : c.afterOpen);
        // A repaired file must replay to the same content a second time.
        EXPECT_EQ(reopenedSnapshot(), snapshot(store));
        // A write after opening lands intact, whatever the file looked like.
        store.putItem(item("z", "9"));
        EXPECT_EQ(reopenedSnapshot(), snapshot(store));
        // A repair may go through the rewrite file, and nothing of it may stay behind.
        EXPECT_FALSE(QFile::exists(rewritePath()));
    }
}

TEST_F(LocalStoreTest, UnreadableFilesFailToOpenAndStayClosed) {
    const QByteArray h = "{\"version\":1,\"tessary\":1}";
    // An invalid byte sequence selects the strict pass, where a bad line is an error and not a
    // tail to cut off. The last three cases rely on that: ED A0 80 would be the surrogate D800, C0
    // AF a two-byte form of the slash, and F4 90 80 80 the value 110000. A decoder that let them
    // through would stay in the tolerant pass, drop the final line, and open without an error.
    const QByteArray cases[] = {
        h + "\n5\n", // JSON but not an object
        h + "\n[]\n",
        "{\"version\":1,\"codec\":\"x\"}\n", // a header naming a codec
        h + "\n{\"version\":2,\"codec\":\"x\"}\n",
        h + "\n\xff\n{\"key\":\"a\"}\n",                    // strict pass: a line without value
        h + "\n\xff\nnot json\n",                           // strict pass: a line that is not JSON
        h + "\n{\"key\":\"\xed\xa0\x80\"}\nnot json\n",     // an encoded surrogate is not UTF-8
        h + "\n{\"key\":\"\xc0\xaf\"}\nnot json\n",         // nor is an overlong form
        h + "\n{\"key\":\"\xf4\x90\x80\x80\"}\nnot json\n", // nor a code point above U+10FFFF
    };
    for (const QByteArray& file : cases) {
        SCOPED_TRACE(file.toStdString());
        writeFile(file);
        LocalStore store(folder());
        // The error concerns the content, so it is a FormatError and not the StorageError of a
        // failing disk.
        EXPECT_THROW(store.open(), FormatError);
        EXPECT_FALSE(store.isOpen());
        // Refusing must not repair or shorten the file, because its data may still be readable by
        // other means.
        EXPECT_EQ(fileBytes(), file); // left as it was
    }
}

TEST_F(LocalStoreTest, LastLineWithoutLineEndIsNotJoinedToTheNextAppend) {
    const QByteArray h = "{\"version\":1,\"tessary\":1}";
    writeFile(h + "\n" + itemLine(item("a")).toUtf8()); // complete, only its line feed missing
    LocalStore store(folder());
    store.open();
    // Appended straight after the closing brace, this record would share a line with a, and that
    // line would no longer be valid JSON.
    store.putItem(item("b"));
    EXPECT_EQ(describe(store), "a=h,b=h");
    EXPECT_EQ(reopenedSnapshot(), snapshot(store));
}

// File modes are POSIX; on Windows the folder is private through its ACL.
#ifndef Q_OS_WIN
// The mode bits of a file or folder.
int modeOf(const QString& path) {
    struct stat st {};
    // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky.
    // A path that cannot be read gives -1, which equals no mode.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST_F(LocalStoreTest, TheFolderAndVaultFileArePrivateWhateverTheUmask) {
    // Under 022 new folders normally end up as 0755 and new files as 0644, so 0700 and 0600 can
    // only come from the store itself. The umask belongs to the whole process, so the old one is
    // kept and put back at the end.
    const mode_t umaskBefore = ::umask(022);
    struct Case {
        const char* what;
        bool existing; // folder 0755 and vault.db 0644 already there
    };
    for (const Case c : {Case{"created", false}, Case{"existing ones are fixed on open", true}}) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, so that created really starts without a folder.
        QDir(folder()).removeRecursively();
        if (c.existing) {
            writeFile(Header + itemLine(item("a")).toUtf8() + "\n");
            // Confirms the starting point; if the folder or file were private already, the checks
            // after open would prove nothing.
            ASSERT_EQ(modeOf(folder()), 0755);
            ASSERT_EQ(modeOf(dbPath()), 0644);
        }
        LocalStore store(folder());
        store.open();
        EXPECT_EQ(modeOf(folder()), 0700);
        EXPECT_EQ(modeOf(dbPath()), 0600);
        // The rewrite's file replaces vault.db, and is private from its first byte.
        bool rewritten = false;
        // Writes until the line count drops, which shows that a rewrite took place. The existing
        // file already holds a, so its sixth write does it; the created one needs seven, because
        // its first write replaces nothing. The limit of 20 keeps the loop from running on if no
        // rewrite comes.
        for (int i = 1; i <= 20 && !rewritten; ++i) {
            const qint64 lines = store.database()->lineCount();
            store.putItem(item("a", QString("h%1").arg(i)));
            rewritten = store.database()->lineCount() < lines;
        }
        ASSERT_TRUE(rewritten);
        // The swapped-in file brings its own mode along, so the mode set on the old vault.db does
        // not help here.
        EXPECT_EQ(modeOf(dbPath()), 0600);
    }
    ::umask(umaskBefore);
}
#endif

TEST_F(LocalStoreTest, LeftoverRewriteFileIsRecovered) {
    const QByteArray content = Header + itemLine(item("a")).toUtf8() + "\n";
    // Only the rewrite file exists, as after a stop between removing the old file and renaming the
    // new one. It then holds the only copy of the data.
    writeFile(content, rewritePath());
    LocalStore store(folder());
    store.open();
    EXPECT_EQ(describe(store), "a=h");
    EXPECT_FALSE(QFile::exists(rewritePath()));
    EXPECT_EQ(fileBytes(), content);
    store.close();
    // With vault.db present, a leftover is an unfinished rewrite and is ignored.
    writeFile(Header, rewritePath());
    // The leftover holds just a header. Had it been preferred to vault.db, the store would come up
    // empty.
    store.open();
    EXPECT_EQ(describe(store), "a=h");
}

// Clearing appends deletion lines and does not empty the file, so the old records are still in the
// log and replay has to cancel them. The second round puts a rewrite between the clear and the
// reopening.
TEST_F(LocalStoreTest, ClearLeavesNothingAfterReplay) {
    for (bool rewriteBetween : {false, true}) {
        SCOPED_TRACE(rewriteBetween);
        // Both rounds share one folder, so the log of the first must go.
        QFile::remove(dbPath());
        LocalStore store(folder());
        store.open();
        store.putItems({item("a"), item("b"), item("c")});
        store.updateMeta([](Json& m) { m["deviceId"] = "d"; });
        const qsizetype before = lineCount();
        store.clear();
        // Three items and the meta record make four.
        EXPECT_EQ(lineCount(), before + 4); // one deletion line per record
        EXPECT_TRUE(fileBytes().endsWith(R"({"key":"state","deleted":true,"store":"meta"})"
                                         "\n"));
        if (rewriteBetween) {
            // Five writes of one key leave four replaced lines, on top of the four cleared
            // records. That is more than the five obsolete lines a log may keep, so a rewrite runs
            // before the store is closed.
            for (int i = 0; i < 4; ++i)
                store.putItem(item("x"));
            store.putItem(item("x"));
            store.close();
            store.open();
            EXPECT_EQ(describe(store), "x=h");
        } else {
            store.close();
            store.open();
            EXPECT_EQ(describe(store), "");
        }
        EXPECT_EQ(store.readMeta(), Json::object());
        store.updateMeta([](Json& m) { m["deviceId"] = "d2"; });
        // Only the new entry is there; a cleared map must not come back through a later update.
        EXPECT_EQ(dumpCompact(store.readMeta()), R"({"deviceId":"d2"})");
        store.close();
    }
}

// Each writing operation runs into a full disk at several points, once with a working truncate and
// once with a failing one. The operation must throw, memory must stay as it was, and the next
// write that succeeds must bring the file back in line with memory.
TEST_F(LocalStoreTest, FailedWriteLeavesMemoryAndFileAsBefore) {
    struct Operation {
        const char* name;
        std::function<void(LocalStore&)> run;
        std::vector<qint64> budgets; // bytes that still fit: none, one, part of the first line...
    };
    const Operation operations[] = {
        {"putItem new", [](LocalStore& s) { s.putItem(item("n")); }, {0, 1, 60}},
        {"putItem replace", [](LocalStore& s) { s.putItem(item("a", "h2")); }, {0, 60}},
        // ... or the whole first line of several.
        {"putItems",
         [](LocalStore& s) {
             // The line for a is 160 bytes long without its line feed. A budget of 160 therefore
             // leaves a complete record in the file, which replay would accept if it were not
             // taken back, although the call as a whole failed.
             s.putItems({item("a", "h3"), item("n"), item("b", "h3")});
         },
         {0, 60, 160}},
        {"updateMeta", [](LocalStore& s) { s.updateMeta([](Json& m) { m["email"] = "e"; }); }, {0, 60}},
        {"writeCursor", [](LocalStore& s) { s.writeCursor(9); }, {0, 60}},
        {"acknowledgePush",
         [](LocalStore& s) {
             // These lines are also 160 bytes long: the hlc is one character shorter, and false is
             // one longer than true.
             s.acknowledgePush({{"a", "h"}, {"b", "h"}});
         },
         {0, 160}},
        {"clear", [](LocalStore& s) { s.clear(); }, {0, 60}},
    };
    for (bool truncateFails : {false, true}) {
        for (const Operation& op : operations) {
            for (qint64 budget : op.budgets) {
                SCOPED_TRACE(std::string(op.name) + " budget " + std::to_string(budget) +
                             (truncateFails ? " truncate fails" : ""));
                QFile::remove(dbPath());
                // Shared with the store, so the test can still flip the switches after the store
                // has been built.
                auto io = std::make_shared<FaultyIo>();
                LocalStore store(folder(), io);
                store.open();
                store.putItems({item("a"), item("b")});
                store.updateMeta([](Json& m) { m["deviceId"] = "d"; });
                const std::string before = snapshot(store);
                const QByteArray fileBefore = fileBytes();
                // Limited only now, so that the setup above is written in full.
                io->budget = budget;
                io->failTruncate = truncateFails;
                try {
                    op.run(store);
                    ADD_FAILURE() << "write did not fail";
                } catch (const StorageError& e) {
                    // The caller sees the error of the write itself, even when the truncate that
                    // follows fails with an error of its own.
                    EXPECT_STREQ(e.what(), "No space left on device");
                }
                EXPECT_EQ(snapshot(store), before);
                // When truncation fails too, the half-written bytes stay in the file for the
                // moment, so only memory can be compared.
                if (!truncateFails) {
                    EXPECT_EQ(fileBytes(), fileBefore);
                }
                // Space again: the next write reaches the file, and the file replays to
                // exactly what memory holds.
                io->budget = -1;
                io->failTruncate = false;
                // This write must not land behind leftover bytes, where it would join a cut-off
                // line, and it must not bring the failed change back to life.
                store.putItem(item("later"));
                EXPECT_EQ(reopenedSnapshot(), snapshot(store));
            }
        }
    }
}

// The append is the commit and the rewrite only tidies up after it. A rewrite that cannot replace
// vault.db must therefore not make the write fail or lose it.
TEST_F(LocalStoreTest, FailedRewriteKeepsTheCommittedWrite) {
    auto io = std::make_shared<FaultyIo>();
    LocalStore store(folder(), io);
    store.open();
    store.putItem(item("a", "0"));
    io->failReplace = true;
    // An exception from putItem would end the test here, so the failed rename has to stay inside
    // the store.
    for (int i = 1; i <= 6; ++i)
        store.putItem(item("a", QString::number(i))); // the sixth would rewrite
    // The header, the first write and six more: nothing was rewritten, and the log kept growing.
    EXPECT_EQ(lineCount(), 8);
    // The attempt created its file before the rename failed, so it has to remove it again.
    EXPECT_FALSE(QFile::exists(rewritePath()));
    EXPECT_EQ(reopenedSnapshot(), snapshot(store));
    io->failReplace = false;
    // The threshold is still exceeded, so the next write tries the rewrite again and this time
    // leaves the header and one line.
    store.putItem(item("a", "7"));
    EXPECT_EQ(lineCount(), 2);
}

} // namespace
