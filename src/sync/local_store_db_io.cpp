/*
 * Keeps named stores of JSON records in memory and mirrors them in a text file with one JSON
 * object per line. open replays the lines in order, later ones overriding earlier ones, and starts
 * or rewrites the file where needed. In transact, write changes memory at once and collects the
 * matching lines and undo entries; persist then appends and syncs those lines, and a failure rolls
 * memory back. rewrite replaces the file with the header and live records once too many lines are
 * obsolete, or when appending can no longer be relied on.
 */
#include "sync/local_store_db_io.h"

#include "common/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmor {

// ---- the operating system's files -------------------------------------------------

namespace {

class SystemDbFile final : public DbFile {
public:
    explicit SystemDbFile(const QString& path, QIODevice::OpenMode mode) : _file(path) {
        // Unbuffered: a full disk shows up at write(), not later at close().
        if (!platform::openPrivate(_file, mode | QIODevice::Unbuffered))
            throw StorageError(QStringLiteral("Cannot open %1: %2").arg(path, _file.errorString()));
    }

    qint64 size() override { return _file.size(); }

    void write(const QByteArray& bytes) override {
        const char* p = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            // One call may accept fewer bytes than asked, so the loop goes on from where it
            // stopped. Zero counts as failure too, or the loop would not end.
            const qint64 n = _file.write(p, left);
            if (n <= 0)
                throw StorageError(_file.errorString());
            p += n;
            left -= n;
        }
    }

    // Works in two steps: flush hands over what Qt still holds, then the system call asks for the
    // file's data to reach the device. persist and rewrite count a write as done only after this
    // returns.
    void sync() override {
        if (!_file.flush())
            throw StorageError(_file.errorString());
#ifdef Q_OS_WIN
        if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_file.handle()))))
            throw StorageError(QStringLiteral("Could not flush %1 to disk").arg(_file.fileName()));
#else
        if (::fsync(_file.handle()) != 0)
            throw StorageError(QString::fromLocal8Bit(std::strerror(errno)));
#endif
    }

    void truncate(qint64 size) override {
        if (!_file.resize(size))
            throw StorageError(_file.errorString());
    }

private:
    QFile _file;
};

class SystemDbFileIo final : public DbFileIo {
public:
    void makeFolder(const QString& path) override {
        if (!platform::makePrivateFolder(path))
            throw StorageError(
                QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(path)));
    }

    bool exists(const QString& path) override { return QFileInfo::exists(path); }

    QByteArray readAll(const QString& path) override {
        QFile f(path);
        if (!platform::openPrivate(f, QIODevice::ReadOnly))
            throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        QByteArray data = f.readAll();
        // readAll returns whatever it got before an error, so the error state has to be checked;
        // otherwise a partial read would be replayed as if it were the whole file.
        if (f.error() != QFileDevice::NoError)
            throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        return data;
    }

    std::unique_ptr<DbFile> openAppend(const QString& path) override {
        return std::make_unique<SystemDbFile>(path, QIODevice::WriteOnly | QIODevice::Append);
    }

    std::unique_ptr<DbFile> create(const QString& path) override {
        return std::make_unique<SystemDbFile>(path, QIODevice::WriteOnly | QIODevice::Truncate);
    }

    // A file that is already absent is no error, which lets rewrite call this before it has
    // created anything.
    void remove(const QString& path) override {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw StorageError(QStringLiteral("Cannot remove %1").arg(QDir::toNativeSeparators(path)));
    }

    void replace(const QString& from, const QString& to) override {
#ifdef Q_OS_WIN
        if (!MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                         reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw StorageError(QStringLiteral("Cannot replace %1").arg(QDir::toNativeSeparators(to)));
#else
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
            throw StorageError(QString::fromLocal8Bit(std::strerror(errno)));
        // The rename itself lives in the folder: flush the folder too.
        const int dir =
            ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
        // Failures here are ignored: the rename has already taken effect, and reporting an error
        // would make the caller treat the new file as not in place.
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
#endif
    }
};

} // namespace

std::shared_ptr<DbFileIo> makeSystemDbFileIo() {
    return std::make_shared<SystemDbFileIo>();
}

// ---- reading lines ----------------------------------------------------------------

namespace {

const std::string MainStore = "_main";
// rewrite hands its buffer to the file once it grows past this many bytes, so the whole text need
// not be in memory at once. The size is tested after a full line is added, so one piece can be
// larger.
constexpr qsizetype RewriteBufferLimit = 5'000'000;
// Deeper values are treated as unreadable lines: they would only come from a damaged
// or hostile file, and copying or writing them recurses once per level.
constexpr int MaxJsonDepth = 256;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Plain ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask picks the top bit of each of the eight bytes; any bit set means a non-ASCII
            // byte, which the code below examines singly.
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        // The fast loop can stop exactly at the end, where reading *p would go out of bounds.
        if (p == end)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned min;
        unsigned cp;
        // The lead byte gives the number of following bytes, the smallest code point allowed for
        // that length and the first bits. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes, so a text cut off inside a character is refused
        // before p[i] is read.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The min test rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

// Counts open brackets without parsing, so the limit holds before any recursive work starts. Depth
// 256 passes and 257 does not. Whether brackets match is left to the parser.
bool tooDeep(std::string_view s) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not counted by mistake.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Numbers too large for a double parse as infinity, which would be written back as
// null: such a line cannot be kept as it is, so it counts as unreadable.
bool allFinite(const Json& v) {
    // Recurses into arrays and objects; parseLine runs tooDeep first, which bounds the recursion.
    switch (v.type()) {
    case Json::value_t::number_float:
        return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
        for (const Json& child : v)
            if (!allFinite(child))
                return false;
        return true;
    default:
        return true;
    }
}

// One JSON value, or a discarded value when the line is not JSON.
Json parseLine(std::string_view line) {
    if (tooDeep(line))
        return Json(Json::value_t::discarded);
    // The last argument turns exceptions off, so bad input comes back as a discarded value that
    // replay can test for.
    Json v = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!v.is_discarded() && !allFinite(v))
        return Json(Json::value_t::discarded);
    return v;
}

// Lines of text: ends are "\n", "\r\n" and "\r"; a final line without an end counts,
// an empty remainder after the last end does not.
std::vector<std::string_view> textLines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            lines.push_back(s.substr(start, i - start));
            // Treats "\r\n" as one end. Otherwise the "\n" would yield an extra empty line, which
            // is not JSON and would mark the file as damaged.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < s.size())
        lines.push_back(s.substr(start));
    return lines;
}

// The byte-level reader: pieces between any "\r" or "\n", empty ones and those that
// are not UTF-8 left out.
std::vector<std::string_view> bytePieces(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Runs one step past the last byte so that the final piece is closed by the same branch. The
    // size test comes first to keep s[i] in range.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\n' || s[i] == '\r') {
            const std::string_view piece = s.substr(start, i - start);
            if (!piece.empty() && isValidUtf8(piece))
                lines.push_back(piece);
            start = i + 1;
        }
    }
    return lines;
}

bool namesCodec(const Json& header) {
    return findValue(header, "codec") != nullptr;
}

Json defaultHeader() {
    Json h = Json::object();
    h["version"] = 1;
    h["tessary"] = 1;
    return h;
}

} // namespace

// ---- the database -----------------------------------------------------------------

struct JsonLinesDatabase::Replay {
    // Findings of one replay pass. open copies the counts into the database's members and uses
    // damaged to decide on a rewrite.
    qint64 lines = 0;
    qint64 obsolete = 0;
    bool damaged = false;
};

JsonLinesDatabase::JsonLinesDatabase(QString path, std::shared_ptr<DbFileIo> io)
    : _path(std::move(path)), _io(std::move(io)) {
    reset();
}

QString JsonLinesDatabase::rewritePath() const {
    const QFileInfo info(_path);
    return info.dir().filePath(QLatin1Char('~') + info.fileName());
}

// Leaves _header null, which open later reads as "no header found", and keeps the main store in
// first place.
void JsonLinesDatabase::reset() {
    _header = Json();
    _stores.clear();
    _stores.push_back({MainStore, {}});
    _lineCount = 0;
    _obsoleteCount = 0;
    _endsWithLineBreak = true;
    _mustRewrite = false;
}

// Adding a store can move the vector's contents, so references to other stores do not survive this
// call. Code that must remember a store keeps its index instead.
JsonLinesDatabase::Store& JsonLinesDatabase::storeFor(const std::string& name) {
    for (Store& s : _stores)
        if (s.name == name)
            return s;
    _stores.push_back({name, {}});
    return _stores.back();
}

const JsonLinesDatabase::Store* JsonLinesDatabase::findStore(const std::string& name) const {
    for (const Store& s : _stores)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Returns a pointer into the records, not a copy, so a later write to the same key can change or
// remove what it points at.
const Json* JsonLinesDatabase::get(const QString& store, const QString& key) const {
    const Records* r = records(store);
    if (!r)
        return nullptr;
    auto it = r->find(key);
    return it == r->end() ? nullptr : &it->second;
}

const JsonLinesDatabase::Records* JsonLinesDatabase::records(const QString& store) const {
    const Store* s = findStore(store.toStdString());
    return s ? &s->records : nullptr;
}

QStringList JsonLinesDatabase::storeNames() const {
    QStringList names;
    for (const Store& s : _stores)
        names << QString::fromStdString(s.name);
    return names;
}

// Replays the lines into memory. Returns false when the tolerant pass must give way to
// the strict one; in the strict pass, an unreadable line raises FormatError.
bool JsonLinesDatabase::replay(const QByteArray& data, bool strict, Replay& r) {
    const std::string_view bytes(data.constData(), size_t(data.size()));
    // Text that is not valid UTF-8 as a whole goes to the strict pass, where bytePieces drops just
    // the pieces that are invalid.
    if (!strict && !isValidUtf8(bytes))
        return false;
    const std::vector<std::string_view> lines = strict ? bytePieces(bytes) : textLines(bytes);
    auto unreadable = [&](size_t index, const char* why) {
        throw FormatError(QStringLiteral("The local vault file is damaged: line %1 %2")
                              .arg(index + 1)
                              .arg(QLatin1String(why)));
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        ++r.lines;
        Json line = parseLine(lines[i]);
        const bool first = i == 0;
        // Without a header in first place, neither pass reads further or throws. _header stays
        // null, so open starts with an empty vault and replaces the file.
        if (first && (!line.is_object() || !findValue(line, "version"))) {
            r.damaged = true;
            return true;
        }
        if (line.is_discarded()) {
            if (strict)
                unreadable(i, "is not JSON");
            r.damaged = true;
            continue;
        }
        if (!line.is_object()) {
            if (strict)
                unreadable(i, "is not a JSON object");
            // Stores may already be partly filled at this point; open resets them before the
            // strict pass.
            return false;
        }
        // The first line is the header whatever else it holds.
        const Json* key = first ? nullptr : findValue(line, "key");
        // A later line without a key is accepted when it has a version, and then replaces the
        // header.
        if (!key) {
            if (!findValue(line, "version")) {
                r.damaged = true;
                return true;
            }
            if (namesCodec(line)) {
                if (strict)
                    unreadable(i, "names a codec");
                return false;
            }
            _header = std::move(line);
            continue;
        }
        const Json* storeName = findValue(line, "store");
        if (!key->is_string() || (storeName && !storeName->is_string())) {
            if (strict)
                unreadable(i, "has a key or store that is not a text");
            r.damaged = true;
            continue;
        }
        Store& store = storeFor(storeName ? storeName->get_ref<const std::string&>() : MainStore);
        const bool deletion = isTrue(line, "deleted");
        auto valueIt = line.find("value");
        if (!deletion && (valueIt == line.end() || valueIt->is_null())) {
            if (strict)
                unreadable(i, "has no value");
            r.damaged = true;
            continue;
        }
        const QString k = QString::fromStdString(key->get_ref<const std::string&>());
        auto existing = store.records.find(k);
        // Counts a line as obsolete when a later one overrides it. Put, put and delete of one key
        // give 2, since the deletion line itself is not counted; deleting an absent key adds
        // nothing.
        if (existing != store.records.end()) {
            ++r.obsolete;
            if (deletion)
                store.records.erase(existing);
            else
                existing->second = std::move(*valueIt);
        } else if (!deletion) {
            store.records.emplace(k, std::move(*valueIt));
        }
    }
    return true;
}

void JsonLinesDatabase::open() {
    reset();
    try {
        _io->makeFolder(QFileInfo(_path).absolutePath());
        const QString tmp = rewritePath();
        // A rewrite file without a main file is taken over as the database. When both exist the
        // main file is used, and the leftover goes at the next rewrite.
        if (!_io->exists(_path) && _io->exists(tmp))
            _io->replace(tmp, _path);
        const QByteArray data = _io->exists(_path) ? _io->readAll(_path) : QByteArray();
        Replay r;
        if (!replay(data, false, r)) {
            // Clears what the tolerant pass loaded, or its records and counts would mix with those
            // of the strict pass.
            reset();
            r = Replay();
            replay(data, true, r);
        }
        const bool hadHeader = !_header.is_null();
        if (!hadHeader) {
            // Without a header nothing was read: the vault starts empty.
            reset();
            _header = defaultHeader();
            // Bytes that held no readable line at all are replaced like a damaged file.
            r.damaged = r.damaged || !data.isEmpty();
        }
        _lineCount = r.lines;
        _obsoleteCount = r.obsolete;
        // Remembers whether the last line is closed; if not, persist puts a line break before its
        // first appended line.
        _endsWithLineBreak = data.isEmpty() || data.endsWith('\n') || data.endsWith('\r');
        if (r.damaged) {
            try {
                rewrite();
            } catch (const StorageError&) {
                // The file still holds lines that replay skips or stops at: appending
                // after them would lose the appended lines, so only a rewrite may
                // write from now on.
                _mustRewrite = true;
            }
        } else if (!hadHeader) {
            // Reached only when there were no bytes at all, so the header becomes the file's first
            // line, as replay requires.
            persist(QByteArray::fromStdString(dumpCompact(_header)) + '\n');
            _lineCount = 1;
        } else if (rewriteDue()) {
            try {
                rewrite();
            } catch (const StorageError&) {
                // The file is whole, only longer than it needs to be.
            }
        }
    } catch (...) {
        // Drops anything half loaded, so a failed open leaves no records behind.
        reset();
        throw;
    }
}

// A null value produces a deletion line. The main store's name is left out, matching replay, which
// uses that store when a line names none.
std::string JsonLinesDatabase::recordLine(const std::string& store, const QString& key, const Json* value) {
    Json line = Json::object();
    line["key"] = key.toStdString();
    if (!value)
        line["deleted"] = true;
    if (store != MainStore)
        line["store"] = store;
    if (value)
        line["value"] = *value;
    return dumpCompact(line);
}

bool JsonLinesDatabase::rewriteDue() const {
    // Both conditions must hold: 6 obsolete lines out of 29 (about 0.207) trigger a rewrite, while
    // 6 out of 30 (exactly 0.2) or 5 out of 5 do not.
    return _obsoleteCount > 5 && double(_obsoleteCount) / double(_lineCount) > 0.2;
}

void JsonLinesDatabase::rewrite() {
    const QString tmp = rewritePath();
    qint64 written = 0;
    try {
        _io->remove(tmp);
        std::unique_ptr<DbFile> file = _io->create(tmp);
        QByteArray buffer = QByteArray::fromStdString(dumpCompact(_header)) + '\n';
        ++written;
        for (const Store& store : _stores) {
            for (const auto& [key, value] : store.records) {
                buffer += recordLine(store.name, key, &value);
                buffer += '\n';
                ++written;
                if (buffer.size() > RewriteBufferLimit) {
                    file->write(buffer);
                    buffer.clear();
                }
            }
        }
        file->write(buffer);
        // The order matters: the contents are synced and the file is closed before it takes the
        // main name. Replacing first could leave the main name on an incomplete file after a
        // crash, and Windows can refuse to move a file that is still open.
        file->sync();
        file.reset();
        _io->replace(tmp, _path);
    } catch (const StorageError&) {
        // Cleaning up is best effort. A second error is swallowed so that the caller gets the one
        // that stopped the rewrite.
        try {
            _io->remove(tmp);
        } catch (const StorageError&) {
        }
        throw;
    }
    // Updated only once the new file is in place; after a failure the counts still describe the
    // old file.
    _lineCount = written;
    _obsoleteCount = 0;
    _endsWithLineBreak = true;
    _mustRewrite = false;
}

void JsonLinesDatabase::persist(const QByteArray& lines) {
    // The lines can be ignored here because memory already holds the changes they describe, and
    // rewrite writes all of memory.
    if (_mustRewrite) {
        rewrite();
        return;
    }
    std::unique_ptr<DbFile> file = _io->openAppend(_path);
    const qint64 before = file->size();
    try {
        // A last line cut off mid-write must not swallow the first appended line.
        file->write(_endsWithLineBreak ? lines : '\n' + lines);
        file->sync();
    } catch (const StorageError&) {
        try {
            // Cuts off a partly written append, so that a change rolled back in memory does not
            // return at the next open. If even this fails, the file's end is unknown and the next
            // write has to replace the whole file.
            file->truncate(before);
            file->sync();
        } catch (const StorageError&) {
            _mustRewrite = true;
        }
        throw;
    }
    _endsWithLineBreak = true;
}

// ---- transactions -----------------------------------------------------------------

void JsonLinesDatabase::write(size_t storeIndex, const QString& key, std::optional<Json> value) {
    // Works only inside transact, which sets _pending and _undo. Deleting an absent key returns
    // early and leaves no line in the file.
    Store& store = _stores[storeIndex];
    auto it = store.records.find(key);
    const bool existed = it != store.records.end();
    if (!existed && !value)
        return;
    *_pending += recordLine(store.name, key, value ? &*value : nullptr);
    *_pending += '\n';
    ++_lineCount;
    if (existed)
        ++_obsoleteCount;
    if (existed) {
        // Moves the old value out instead of copying it; the entry is then overwritten or erased.
        // An undo entry without a value means the key did not exist before.
        _undo->push_back({storeIndex, key, std::move(it->second)});
        if (value)
            it->second = std::move(*value);
        else
            store.records.erase(it);
    } else {
        _undo->push_back({storeIndex, key, std::nullopt});
        store.records.emplace(key, std::move(*value));
    }
}

const Json* JsonLinesDatabase::Transaction::get(const QString& store, const QString& key) const {
    return _db.get(store, key);
}

const JsonLinesDatabase::Records* JsonLinesDatabase::Transaction::records(const QString& store) const {
    return _db.records(store);
}

void JsonLinesDatabase::Transaction::put(const QString& store, const QString& key, Json value) {
    Store& s = _db.storeFor(store.toStdString());
    // Turns the reference into an index, since undo entries must still find the store after
    // _stores has grown.
    _db.write(size_t(&s - _db._stores.data()), key, std::move(value));
}

void JsonLinesDatabase::Transaction::remove(const QString& store, const QString& key) {
    const std::string name = store.toStdString();
    Store& s = _db.storeFor(name);
    _db.write(size_t(&s - _db._stores.data()), key, std::nullopt);
}

void JsonLinesDatabase::Transaction::clearStore(const QString& store) {
    Store& s = _db.storeFor(store.toStdString());
    const size_t index = size_t(&s - _db._stores.data());
    // The key passed refers into the record being deleted. This works because write copies it into
    // the undo entry before erasing and does not use it afterwards.
    while (!_db._stores[index].records.empty())
        _db.write(index, _db._stores[index].records.begin()->first, std::nullopt);
}

void JsonLinesDatabase::transact(const std::function<void(Transaction&)>& body) {
    std::vector<Undo> undo;
    QByteArray pending;
    const size_t storesBefore = _stores.size();
    const qint64 linesBefore = _lineCount;
    const qint64 obsoleteBefore = _obsoleteCount;
    // The database has one pair of these pointers, so body must not start another transact on it:
    // the inner call would set them to null while the outer one still needs them.
    _undo = &undo;
    _pending = &pending;
    auto rollBack = [&] {
        // Undoes the newest change first. If a new key was put twice, the entries are "none" and
        // the first value; going backwards restores that value and then erases the key, while
        // going forwards would leave it in place.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            Records& records = _stores[it->store].records;
            if (it->previous)
                records[it->key] = std::move(*it->previous);
            else
                records.erase(it->key);
        }
        // Stores created by the transaction sit at the end of the list. They are removed after the
        // loop, which still needs their indexes.
        _stores.erase(_stores.begin() + qsizetype(storesBefore), _stores.end());
        _lineCount = linesBefore;
        _obsoleteCount = obsoleteBefore;
    };
    try {
        Transaction txn(*this);
        body(txn);
        _undo = nullptr;
        _pending = nullptr;
        // A body that changed nothing does not touch the file. Otherwise memory is already changed
        // here, so a failure to persist must pass through rollBack.
        if (!pending.isEmpty())
            persist(pending);
    } catch (...) {
        _undo = nullptr;
        _pending = nullptr;
        rollBack();
        throw;
    }
    // Runs after the lines have been persisted, so a failed rewrite costs no data and is not
    // reported to the caller.
    if (!pending.isEmpty() && rewriteDue()) {
        try {
            rewrite();
        } catch (const StorageError&) {
            // The transaction is safely in the file; the next one tries again.
        }
    }
}

} // namespace velmor
