#include "ssh/sftp_transfer.h"

#include "ssh/native_sftp_client.h"
#include "ssh/sftp_worker.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <vector>

namespace velmor::detail {

namespace {

using Status = TransferState::Status;

// Reads go out as this many requests of this size before the first answer is taken.
constexpr uint32_t kReadBlock = 64 * 1024;
constexpr int kReadsInFlight = 32;
// One write request per block, as large as the server takes: OpenSSH's accepts
// messages of up to 256 KiB, headers included. Each write waits for its answer (the
// library has no asynchronous write), so fewer, larger requests are faster.
constexpr qint64 kWriteBlock = 240 * 1024;
// The tail of a part that must match the source before it is continued.
constexpr qint64 kResumeCheck = 64 * 1024;
// Files of one folder transfer are copied on this many more connections besides the
// worker's own, each opened once this many files wait for a connection.
constexpr int kExtraLanes = 3;
constexpr size_t kFilesPerLane = 8;
// A large file is copied in chunks over this many connections at once (the worker's
// own included), each taking the next chunk in turn. One connection leaves both ends
// idle half the time, waiting for each other (most of all for writes, which go one at
// a time); several keep them busy. Chunks are aligned to multiples of their size.
constexpr int kStripeLanes = 4;
constexpr qint64 kStripeChunk = 4 * 1024 * 1024;
// No chunk is taken this many chunks or more past the first one still being copied,
// which bounds where a stopped copy can have left gaps (see continuableLength).
constexpr qint64 kStripeWindow = 6;
// Files with at least this much left to copy are striped.
constexpr qint64 kStripeMin = 64 * 1024 * 1024;

struct Attributes {
    sftp_attributes raw = nullptr;
    explicit Attributes(sftp_attributes a) : raw(a) {}
    ~Attributes() {
        if (raw)
            sftp_attributes_free(raw);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct RemoteFile {
    sftp_file raw = nullptr;
    explicit RemoteFile(sftp_file f) : raw(f) {}
    ~RemoteFile() { close(); }
    void close() {
        if (raw)
            sftp_close(raw);
        raw = nullptr;
    }
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;
};

QString shown(const QByteArray& remote) {
    return QString::fromUtf8(remote);
}

TransferOutcome failed(const QString& text) {
    TransferOutcome o;
    o.status = Status::Failed;
    o.error = text;
    return o;
}

TransferOutcome stoppedOutcome(const TransferContext& c) {
    TransferOutcome o;
    o.status = c.control->load() == kCancel ? Status::Cancelled : Status::Failed;
    if (o.status == Status::Failed)
        o.error = QStringLiteral("Stopped");
    return o;
}

qint64 mtimeOf(const sftp_attributes_struct* a) {
    return a->mtime64 ? qint64(a->mtime64) : qint64(a->mtime);
}

// "name (2).ext" for a file name; a leading dot is part of the name, not an extension.
QString numbered(const QString& name, int n) {
    return keepBothName(name, n);
}

QString freeLocalName(const QString& path) {
    const QFileInfo info(path);
    for (int n = 2;; ++n) {
        const QString candidate = info.dir().filePath(numbered(info.fileName(), n));
        if (!QFileInfo::exists(candidate) && !QFileInfo::exists(candidate + QLatin1String(NativeSftpClient::kPartSuffix)))
            return candidate;
    }
}

QByteArray freeRemoteName(SftpWorker& w, const QByteArray& path) {
    const QByteArray folder = remoteParent(path);
    const QString name = QString::fromUtf8(remoteName(path));
    for (int n = 2; n < 10000; ++n) {
        const QByteArray candidate = joinRemote(folder, numbered(name, n).toUtf8());
        Attributes a(sftp_lstat(w.sftp(), candidate.constData()));
        if (!a.raw)
            return candidate;
    }
    return joinRemote(folder, numbered(name, 10000).toUtf8());
}

// Reads exactly `length` bytes at `offset` (fewer only at the end of the file).
bool readRemoteAt(sftp_file f, quint64 offset, char* into, qint64 length, qint64& got) {
    got = 0;
    if (sftp_seek64(f, offset) != 0)
        return false;
    while (got < length) {
        const ssize_t n = sftp_read(f, into + got, size_t(length - got));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
    }
    return true;
}

// The conflict rule for one target. Returns true to go on (with `target` possibly
// renamed), false with `outcome` set to stop.
template <typename Exists, typename Rename>
bool settleConflict(ConflictChoice choice, Exists exists, Rename rename, TransferOutcome& outcome) {
    if (!exists())
        return true;
    switch (choice) {
    case ConflictChoice::Ask:
        outcome.status = Status::Conflict;
        return false;
    case ConflictChoice::Skip:
        outcome.status = Status::Skipped;
        return false;
    case ConflictChoice::KeepBoth:
        rename();
        return true;
    case ConflictChoice::Overwrite:
        return true;
    }
    return true;
}

// ---- one file over several connections ---------------------------------------------

// Waits (lock held) until no helper connection's job runs. The owner cuts only the
// worker's own connection (a server that stopped answering); the helpers are cut
// with it.
void awaitHelpers(std::unique_lock<std::mutex>& lock, std::condition_variable& idle, const int& running,
                  const SftpWorker& worker, const std::vector<std::unique_ptr<SftpWorker>>& helpers) {
    bool cut = false;
    while (!idle.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
        if (!cut && worker.aborted()) {
            cut = true;
            for (const auto& helper : helpers)
                helper->abort();
        }
    }
}

// Where a part of a file of `size` bytes may be continued. A striped copy writes
// chunks out of order, so when it stops the part can have gaps; but a chunk is taken
// only after every chunk before it, and none kStripeWindow chunks or more past the
// first unfinished one. So if the part's last byte is in chunk m, every chunk up to
// m - kStripeWindow is whole. A part of a file too small to be striped has no gaps.
qint64 continuableLength(qint64 partSize, qint64 size) {
    if (size < kStripeMin)
        return partSize;
    const qint64 chunks = (partSize + kStripeChunk - 1) / kStripeChunk;
    return std::max<qint64>(0, (chunks - kStripeWindow) * kStripeChunk);
}

// The chunks of [from, end) of one file, handed out in order to the lanes that copy
// them: the worker's own connection and up to kStripeLanes - 1 more, opened for this
// file with the worker's settings (a lane that cannot connect leaves its share to the
// others). Counts and reports go into the transfer's context under a lock.
class Stripes {
public:
    // A lane: opens what it needs on its connection, then copies the chunks it claims.
    // Returns an error for the user, empty when it ran out of chunks or was stopped.
    using Lane = std::function<QString(SftpWorker&, Stripes&)>;

    Stripes(SftpWorker& w, TransferContext& c, qint64 from, qint64 end)
        : _worker(w), _context(c), _next(from), _end(end) {}

    QString run(const Lane& lane) {
        std::vector<std::unique_ptr<SftpWorker>> helpers;
        for (int i = 1; i < kStripeLanes; ++i) {
            helpers.push_back(std::make_unique<SftpWorker>(_worker.settings(), _worker.timeoutSeconds()));
            {
                std::lock_guard lock(_mutex);
                ++_running;
            }
            helpers.back()->post([this, &lane](SftpWorker& hw) {
                QString ignored;
                const QString error = hw.ensureConnected(ignored) ? lane(hw, *this) : QString();
                std::lock_guard lock(_mutex);
                fail(error);
                if (--_running == 0)
                    _idle.notify_all();
            });
        }
        const QString own = lane(_worker, *this);
        std::unique_lock lock(_mutex);
        fail(own);
        awaitHelpers(lock, _idle, _running, _worker, helpers);
        lock.unlock();
        helpers.clear();
        return _error;
    }

    // Any lane. The next chunk, false when none is left or the copy is to stop. Waits
    // while the chunk would be too far past the first unfinished one.
    bool claim(qint64& at, qint64& length) {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_next >= _end || !_error.isEmpty() || _context.stopped())
                return false;
            if (_held.empty() || _next / kStripeChunk - *_held.begin() / kStripeChunk < kStripeWindow)
                break;
            // Stops are asked for from outside; they are seen within the wait.
            _released.wait_for(lock, std::chrono::milliseconds(100));
        }
        at = _next;
        length = std::min(kStripeChunk - at % kStripeChunk, _end - at);
        _next += length;
        _held.insert(at);
        return true;
    }

    // Any lane: the chunk at `at` is copied whole.
    void finished(qint64 at) {
        std::lock_guard lock(_mutex);
        _held.erase(at);
        _released.notify_all();
    }

    // Any lane: `n` more bytes are copied.
    void moved(qint64 n) {
        std::lock_guard lock(_mutex);
        _context.done += n;
        _context.report();
    }

    bool stopping() {
        std::lock_guard lock(_mutex);
        return !_error.isEmpty() || _context.stopped();
    }

private:
    void fail(const QString& error) {
        if (!error.isEmpty() && _error.isEmpty()) {
            _error = error;
            _released.notify_all();
        }
    }

    SftpWorker& _worker;
    TransferContext& _context;
    std::mutex _mutex; // guards what follows, and the context's counts and reports
    std::condition_variable _idle;
    std::condition_variable _released;
    std::set<qint64> _held; // chunks being copied, by where they start
    qint64 _next;
    const qint64 _end;
    int _running = 0;
    QString _error;
};

// "Could not <verb> <remote>: " and the connection's reason, or that it was lost.
QString remoteError(const char* verb, SftpWorker& w, const QByteArray& remote) {
    return QStringLiteral("Could not %1 %2: %3")
        .arg(QLatin1String(verb), shown(remote), w.connected() ? w.reason() : QStringLiteral("Connection lost"));
}

QString writeError(SftpWorker& w, const QByteArray& remote) {
    return remoteError("write", w, remote);
}

QString readError(SftpWorker& w, const QByteArray& remote) {
    return remoteError("read", w, remote);
}

// Uploads [from, size) of `local` into the remote `part`, which exists.
QString uploadStriped(SftpWorker& w, TransferContext& c, const QString& local, const QByteArray& remote,
                      const QByteArray& part, qint64 from, qint64 size) {
    Stripes stripes(w, c, from, size);
    return stripes.run([&](SftpWorker& lw, Stripes& s) -> QString {
        QFile in(local);
        if (!in.open(QIODevice::ReadOnly))
            return QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(local), in.errorString());
        RemoteFile out(sftp_open(lw.sftp(), part.constData(), O_WRONLY, 0));
        if (!out.raw)
            return writeError(lw, remote);
        std::vector<char> buffer(static_cast<size_t>(kWriteBlock));
        qint64 at = 0;
        qint64 length = 0;
        while (s.claim(at, length)) {
            if (!in.seek(at) || sftp_seek64(out.raw, quint64(at)) != 0)
                return writeError(lw, remote);
            for (qint64 left = length; left > 0 && !s.stopping();) {
                const qint64 n = in.read(buffer.data(), std::min(left, kWriteBlock));
                if (n <= 0)
                    return QStringLiteral("Could not read %1: %2")
                        .arg(QDir::toNativeSeparators(local),
                             n < 0 ? in.errorString() : QStringLiteral("it changed while it was copied"));
                if (sftp_write(out.raw, buffer.data(), size_t(n)) != n)
                    return writeError(lw, remote);
                left -= n;
                s.moved(n);
                if (left == 0)
                    s.finished(at);
            }
        }
        return {};
    });
}

// Downloads [from, size) of `remote` into the local `part`, which exists.
QString downloadStriped(SftpWorker& w, TransferContext& c, const QByteArray& remote, const QString& part,
                        qint64 from, qint64 size) {
    Stripes stripes(w, c, from, size);
    return stripes.run([&](SftpWorker& lw, Stripes& s) -> QString {
        QFile out(part);
        if (!out.open(QIODevice::ReadWrite))
            return QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString());
        RemoteFile in(sftp_open(lw.sftp(), remote.constData(), O_RDONLY, 0));
        if (!in.raw)
            return readError(lw, remote);
        struct Request {
            int id;
            uint32_t length;
        };
        std::deque<Request> inFlight;
        std::vector<char> buffer(kReadBlock);
        QString error;
        qint64 at = 0;
        qint64 length = 0;
        while (error.isEmpty() && s.claim(at, length)) {
            if (sftp_seek64(in.raw, quint64(at)) != 0 || !out.seek(at)) {
                error = readError(lw, remote);
                break;
            }
            qint64 asked = 0;
            qint64 written = 0;
            while (written < length && !s.stopping()) {
                while (inFlight.size() < size_t(kReadsInFlight) && asked < length) {
                    const uint32_t n = uint32_t(std::min<qint64>(kReadBlock, length - asked));
                    const int id = sftp_async_read_begin(in.raw, n);
                    if (id < 0)
                        break;
                    inFlight.push_back({id, n});
                    asked += n;
                }
                if (inFlight.empty()) {
                    error = readError(lw, remote);
                    break;
                }
                const Request request = inFlight.front();
                inFlight.pop_front();
                const int n = sftp_async_read(in.raw, buffer.data(), request.length, uint32_t(request.id));
                qint64 got = n;
                if (n >= 0 && uint32_t(n) < request.length) {
                    // A short answer: the rest of this block is read at once.
                    qint64 more = 0;
                    const quint64 resumeAt = sftp_tell64(in.raw);
                    if (!readRemoteAt(in.raw, quint64(at + written + n), buffer.data() + n,
                                      qint64(request.length) - n, more)) {
                        error = readError(lw, remote);
                        break;
                    }
                    sftp_seek64(in.raw, resumeAt);
                    got += more;
                }
                if (n < 0) {
                    error = readError(lw, remote);
                    break;
                }
                if (got < qint64(request.length)) {
                    error = QStringLiteral("Could not read %1: it changed while it was copied").arg(shown(remote));
                    break;
                }
                if (out.write(buffer.data(), got) != got) {
                    error = QStringLiteral("Could not write %1: %2")
                                .arg(QDir::toNativeSeparators(part), out.errorString());
                    break;
                }
                written += got;
                s.moved(got);
            }
            if (error.isEmpty() && written == length)
                s.finished(at);
        }
        // Answers still on their way are taken in, so none is left queued in the library.
        if (lw.connected())
            for (const Request& request : inFlight)
                sftp_async_read(in.raw, buffer.data(), request.length, uint32_t(request.id));
        if (error.isEmpty() && !out.flush())
            error = QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString());
        return error;
    });
}

// ---- one file --------------------------------------------------------------------

// After the last byte (or a stop): the part gets the source's time and its real name.
TransferOutcome finishDownload(TransferContext& c, QFile& out, const QString& part, const QString& local,
                               qint64 mtime, TransferOutcome outcome) {
    if (c.stopped()) {
        out.close();
        if (c.control->load() == kCancel)
            QFile::remove(part);
        return stoppedOutcome(c);
    }
    if (!out.flush())
        return failed(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString()));
    out.setFileTime(QDateTime::fromSecsSinceEpoch(mtime, QTimeZone::utc()), QFileDevice::FileModificationTime);
    out.close();
    if (QFileInfo::exists(local) && !QFile::remove(local))
        return failed(QStringLiteral("Could not replace %1").arg(QDir::toNativeSeparators(local)));
    if (!QFile::rename(part, local))
        return failed(QStringLiteral("Could not rename %1").arg(QDir::toNativeSeparators(part)));
    ++c.files;
    c.report(true);
    return outcome;
}

// `listed`: the file as its folder's listing gave it a moment ago. Its size and time
// stand in for asking again; since the file may have grown since, reading goes on
// until the server says the file ends (one more read, sent with the others).
// `stripe`: a large file may be copied over several connections (not within a folder
// transfer, whose files already are).
TransferOutcome downloadFile(SftpWorker& w, TransferContext& c, const QByteArray& remote, QString local,
                             ConflictChoice choice, bool skipSame, const RemoteEntry* listed = nullptr,
                             bool stripe = false) {
    TransferOutcome outcome;
    RemoteFile in(sftp_open(w.sftp(), remote.constData(), O_RDONLY, 0));
    if (!in.raw)
        return failed(QStringLiteral("Could not read %1: %2").arg(shown(remote), w.reason()));
    qint64 size = 0;
    qint64 mtime = 0;
    if (listed) {
        size = qint64(listed->size);
        mtime = listed->modified;
    } else {
        Attributes attributes(sftp_fstat(in.raw));
        if (!attributes.raw)
            return failed(QStringLiteral("Could not read %1: %2").arg(shown(remote), w.reason()));
        size = qint64(attributes.raw->size);
        mtime = mtimeOf(attributes.raw);
    }

    const QFileInfo existing(local);
    if (skipSame && existing.isFile() && existing.size() == size &&
        existing.lastModified().toSecsSinceEpoch() == mtime) {
        c.done += size;
        ++c.files;
        outcome.status = Status::Skipped;
        return outcome;
    }
    if (!settleConflict(
            choice, [&] { return existing.exists(); },
            [&] {
                local = freeLocalName(local);
                outcome.localTarget = local;
            },
            outcome))
        return outcome;

    const QString part = local + QLatin1String(NativeSftpClient::kPartSuffix);
    QFile out(part);
    if (!out.open(QIODevice::ReadWrite))
        return failed(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString()));
    qint64 offset = out.size();
    if (offset > size)
        offset = 0;
    offset = continuableLength(offset, size);
    if (offset > 0) {
        // Continue only where the part's tail is the source's: a part of another
        // version of the file starts over.
        const qint64 n = std::min(kResumeCheck, offset);
        QByteArray mine(n, Qt::Uninitialized), theirs(n, Qt::Uninitialized);
        qint64 got = 0;
        if (!out.seek(offset - n) || out.read(mine.data(), n) != n ||
            !readRemoteAt(in.raw, quint64(offset - n), theirs.data(), n, got) || got != n || mine != theirs)
            offset = 0;
    }
    if (offset == 0 && !out.resize(0))
        return failed(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString()));
    if (sftp_seek64(in.raw, quint64(offset)) != 0 || !out.seek(offset))
        return failed(QStringLiteral("Could not read %1: %2").arg(shown(remote), w.reason()));
    c.done += offset;
    c.report();

    QString error;
    if (stripe && !listed && size - offset >= kStripeMin) {
        error = downloadStriped(w, c, remote, part, offset, size);
        in.close();
        if (!error.isEmpty())
            return failed(error);
        return finishDownload(c, out, part, local, mtime, outcome);
    }

    struct Request {
        int id;
        quint64 at;
        uint32_t length;
    };
    std::deque<Request> inFlight;
    std::vector<char> buffer(kReadBlock);
    quint64 next = quint64(offset);
    // Reads go out up to here; a listed size gets one more block, to meet the end.
    quint64 end = quint64(size) + (listed ? kReadBlock : 0);
    bool eof = false;
    while (!c.stopped()) {
        while (!eof && inFlight.size() < size_t(kReadsInFlight) && next < end) {
            // Reads within the known size stop at it, so none comes back short.
            const quint64 bound = next < quint64(size) ? quint64(size) : end;
            const uint32_t length = uint32_t(std::min<quint64>(kReadBlock, bound - next));
            const int id = sftp_async_read_begin(in.raw, length);
            if (id < 0) {
                error = w.reason();
                break;
            }
            inFlight.push_back({id, next, length});
            next += length;
        }
        if (!error.isEmpty() || inFlight.empty())
            break;
        const Request request = inFlight.front();
        inFlight.pop_front();
        const int n = sftp_async_read(in.raw, buffer.data(), request.length, uint32_t(request.id));
        if (n < 0) {
            error = w.reason();
            break;
        }
        qint64 got = n;
        if (n == 0) {
            eof = true; // the file shrank while it was read
        } else if (uint32_t(n) < request.length) {
            // A short answer: the rest of this block is read at once, in order.
            qint64 more = 0;
            const quint64 resumeAt = sftp_tell64(in.raw);
            if (!readRemoteAt(in.raw, request.at + quint64(n), buffer.data() + n, qint64(request.length) - n, more)) {
                error = w.reason();
                break;
            }
            sftp_seek64(in.raw, resumeAt);
            got += more;
        }
        // Data past the listed size: the file grew, and is read on to its end.
        if (listed && got > 0 && request.at + quint64(got) > quint64(size) && next >= end)
            end = next + quint64(kReadBlock) * kReadsInFlight;
        if (got > 0 && out.write(buffer.data(), got) != got) {
            error = QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString());
            break;
        }
        c.done += got;
        c.report();
    }
    // Answers still on their way are taken in, so none is left queued in the library.
    if (w.connected())
        while (!inFlight.empty()) {
            sftp_async_read(in.raw, buffer.data(), inFlight.front().length, uint32_t(inFlight.front().id));
            inFlight.pop_front();
        }
    in.close();
    if (!error.isEmpty()) {
        if (!w.connected())
            error = QStringLiteral("Connection lost");
        if (!error.startsWith(QLatin1String("Could not")))
            error = QStringLiteral("Could not read %1: %2").arg(shown(remote), error);
        return failed(error);
    }
    return finishDownload(c, out, part, local, mtime, outcome);
}

// `fresh`: the target's folder was just created, so neither the target nor a part of
// it can be there, and looking for them is skipped.
TransferOutcome uploadFile(SftpWorker& w, TransferContext& c, const QString& local, QByteArray remote,
                           ConflictChoice choice, bool skipSame, bool fresh = false, bool stripe = false) {
    TransferOutcome outcome;
    QFile in(local);
    if (!in.open(QIODevice::ReadOnly))
        return failed(QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(local), in.errorString()));
    const QFileInfo info(local);
    const qint64 size = in.size();
    const qint64 mtime = info.lastModified().toSecsSinceEpoch();

    RemoteEntry existing;
    QString statError;
    const bool exists = !fresh && remoteStat(w, remote, existing, statError);
    if (!statError.isEmpty())
        return failed(QStringLiteral("Could not write %1: %2").arg(shown(remote), statError));
    if (skipSame && exists && existing.kind == RemoteEntry::Kind::File && qint64(existing.size) == size &&
        existing.modified == mtime) {
        c.done += size;
        ++c.files;
        outcome.status = Status::Skipped;
        return outcome;
    }
    if (!settleConflict(
            choice, [&] { return exists; },
            [&] {
                remote = freeRemoteName(w, remote);
                outcome.remoteTarget = remote;
            },
            outcome))
        return outcome;

    const QByteArray part = remote + NativeSftpClient::kPartSuffix;
    RemoteFile out(sftp_open(w.sftp(), part.constData(), O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0), 0644));
    if (!out.raw)
        return failed(QStringLiteral("Could not write %1: %2").arg(shown(part), w.reason()));
    qint64 offset = 0;
    if (!fresh) {
        Attributes a(sftp_fstat(out.raw));
        offset = a.raw ? qint64(a.raw->size) : 0;
    }
    // A new part is empty already; only an old one that is not continued is cut.
    const bool hadPart = offset > 0;
    if (offset > size)
        offset = 0;
    offset = continuableLength(offset, size);
    if (offset > 0) {
        const qint64 n = std::min(kResumeCheck, offset);
        QByteArray mine(n, Qt::Uninitialized), theirs(n, Qt::Uninitialized);
        qint64 got = 0;
        if (!in.seek(offset - n) || in.read(mine.data(), n) != n ||
            !readRemoteAt(out.raw, quint64(offset - n), theirs.data(), n, got) || got != n || mine != theirs)
            offset = 0;
    }
    if (offset == 0 && hadPart) {
        out.close();
        out.raw = sftp_open(w.sftp(), part.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (!out.raw)
            return failed(QStringLiteral("Could not write %1: %2").arg(shown(part), w.reason()));
    }
    if (sftp_seek64(out.raw, quint64(offset)) != 0 || !in.seek(offset))
        return failed(QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(local), in.errorString()));
    c.done += offset;
    c.report();

    QString error;
    const bool striped = stripe && size - offset >= kStripeMin;
    if (striped)
        error = uploadStriped(w, c, local, remote, part, offset, size);
    std::vector<char> buffer(static_cast<size_t>(striped ? 0 : kWriteBlock));
    while (!striped && !c.stopped()) {
        const qint64 n = in.read(buffer.data(), kWriteBlock);
        if (n < 0) {
            error = QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(local), in.errorString());
            break;
        }
        if (n == 0)
            break;
        const ssize_t written = sftp_write(out.raw, buffer.data(), size_t(n));
        if (written != n) {
            error = writeError(w, remote);
            break;
        }
        c.done += n;
        c.report();
    }
    if (!error.isEmpty())
        return failed(error);
    out.close();
    if (c.stopped()) {
        if (c.control->load() == kCancel)
            sftp_unlink(w.sftp(), part.constData());
        return stoppedOutcome(c);
    }
    sftp_attributes_struct times{};
    times.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    times.atime = uint32_t(mtime);
    times.mtime = uint32_t(mtime);
    times.atime64 = quint64(mtime);
    times.mtime64 = quint64(mtime);
    if (sftp_setstat(w.sftp(), part.constData(), &times) != 0)
        return failed(QStringLiteral("Could not set the time of %1: %2").arg(shown(remote), w.reason()));
    // The protocol's rename does not replace a file; the old one goes first.
    if (exists)
        sftp_unlink(w.sftp(), remote.constData());
    if (sftp_rename(w.sftp(), part.constData(), remote.constData()) != 0)
        return failed(QStringLiteral("Could not rename %1: %2").arg(shown(part), w.reason()));
    ++c.files;
    c.report(true);
    return outcome;
}

// ---- folders ---------------------------------------------------------------------

// The file copies of one folder transfer, spread over the worker's own connection and
// up to kExtraLanes more to the same server with the same settings (each its own
// SftpWorker, signed in the same way, host key checked). A small file costs a few
// round trips that one connection's blocking calls cannot overlap; several
// connections can. The walk (folders made or listed) stays on the worker's thread
// and queues the copies; finish() takes part in copying, waits for the other lanes
// and gives the first failure. Each lane counts into its own context; the counts are
// added to the transfer's under a lock, which also serialises its reports.
class FileLanes {
public:
    using Copy = std::function<TransferOutcome(SftpWorker&, TransferContext&)>;

    FileLanes(SftpWorker& w, TransferContext& c) : _worker(w), _context(c) {}
    ~FileLanes() { finish(); }
    FileLanes(const FileLanes&) = delete;
    FileLanes& operator=(const FileLanes&) = delete;

    // Walk thread. False once a copy has failed (the walk can stop).
    bool add(Copy copy) {
        std::unique_lock lock(_mutex);
        if (!_error.isEmpty())
            return false;
        _queue.push_back(std::move(copy));
        const bool more = _queue.size() >= kFilesPerLane * (_helpers.size() + 1) &&
                          _helpers.size() < size_t(kExtraLanes) && !_context.stopped();
        lock.unlock();
        _wake.notify_one();
        if (more)
            _addHelper();
        return true;
    }

    // Walk thread. Copies on the worker's own connection until nothing is left, then
    // waits for the other lanes. Returns the first error, empty when all went well.
    QString finish() {
        if (_finished)
            return _error;
        {
            std::lock_guard lock(_mutex);
            _walked = true;
        }
        _wake.notify_all();
        Lane own;
        _run(_worker, own);
        std::unique_lock lock(_mutex);
        awaitHelpers(lock, _idle, _running, _worker, _helpers);
        lock.unlock();
        _helpers.clear(); // joins their threads; their connections close
        _finished = true;
        return _error;
    }

private:
    struct Lane {
        TransferContext context;
        qint64 seenDone = 0;
        qint64 seenFiles = 0;
    };

    void _addHelper() {
        auto helper = std::make_unique<SftpWorker>(_worker.settings(), _worker.timeoutSeconds());
        {
            std::lock_guard lock(_mutex);
            ++_running;
        }
        helper->post([this](SftpWorker& hw) {
            QString ignored;
            // A lane that cannot connect (a server limiting sessions) leaves its share
            // to the others.
            if (hw.ensureConnected(ignored)) {
                Lane lane;
                _run(hw, lane);
            }
            std::lock_guard lock(_mutex);
            if (--_running == 0)
                _idle.notify_all();
        });
        _helpers.push_back(std::move(helper));
    }

    // Adds a lane's counts to the transfer's and reports (lock held).
    void _absorb(Lane& lane) {
        _context.done += lane.context.done - lane.seenDone;
        _context.files += lane.context.files - lane.seenFiles;
        lane.seenDone = lane.context.done;
        lane.seenFiles = lane.context.files;
        _context.report();
    }

    void _run(SftpWorker& w, Lane& lane) {
        lane.context.control = _context.control;
        lane.context.progress = [this, &lane](qint64, qint64, qint64) {
            std::lock_guard lock(_mutex);
            _absorb(lane);
        };
        for (;;) {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return !_queue.empty() || _walked || !_error.isEmpty(); });
            if (_queue.empty() || !_error.isEmpty() || _context.stopped())
                return;
            Copy copy = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            const TransferOutcome outcome = copy(w, lane.context);
            lock.lock();
            _absorb(lane);
            if (outcome.status == Status::Failed && _error.isEmpty()) {
                _error = outcome.error;
                _wake.notify_all();
            }
        }
    }

    SftpWorker& _worker;
    TransferContext& _context;
    std::vector<std::unique_ptr<SftpWorker>> _helpers; // walk thread only
    bool _finished = false;                             // walk thread only

    std::mutex _mutex; // guards what follows, and _context's counts and reports
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Copy> _queue;
    bool _walked = false;
    int _running = 0; // helper lanes still running
    QString _error;
};

bool mkdirRemote(SftpWorker& w, const QByteArray& path, QString& error, bool* made = nullptr) {
    if (made)
        *made = false;
    if (sftp_mkdir(w.sftp(), path.constData(), 0755) == 0) {
        if (made)
            *made = true;
        return true;
    }
    RemoteEntry e;
    QString ignored;
    if (remoteStat(w, path, e, ignored, true) && e.kind == RemoteEntry::Kind::Folder)
        return true;
    error = QStringLiteral("Could not create %1: %2").arg(shown(path), w.reason());
    return false;
}

QString uploadTree(SftpWorker& w, TransferContext& c, FileLanes& lanes, const QString& local,
                   const QByteArray& remote) {
    QString error;
    bool made = false;
    if (!mkdirRemote(w, remote, error, &made))
        return error;
    // One level at a time: a large tree starts copying at once.
    QDirIterator it(local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext() && !c.stopped()) {
        const QFileInfo info = it.nextFileInfo();
        const QByteArray target = joinRemote(remote, info.fileName().toUtf8());
        if (info.isDir()) {
            if (info.isSymLink())
                continue; // a linked folder could loop
            error = uploadTree(w, c, lanes, info.filePath(), target);
        } else if (info.isFile()) {
            if (!lanes.add([source = info.filePath(), target, made](SftpWorker& lw, TransferContext& lc) {
                    return uploadFile(lw, lc, source, target, ConflictChoice::Overwrite, true, made);
                }))
                return {}; // the failure is the lanes' to tell
        }
        if (!error.isEmpty())
            return error;
    }
    return {};
}

QString downloadTree(SftpWorker& w, TransferContext& c, FileLanes& lanes, const QByteArray& remote,
                     const QString& local) {
    if (!QDir().mkpath(local))
        return QStringLiteral("Could not create %1").arg(QDir::toNativeSeparators(local));
    std::vector<RemoteEntry> entries;
    {
        sftp_dir dir = sftp_opendir(w.sftp(), remote.constData());
        if (!dir)
            return QStringLiteral("Could not open %1: %2").arg(shown(remote), w.reason());
        while (sftp_attributes a = sftp_readdir(w.sftp(), dir)) {
            Attributes held(a);
            const QByteArray name(a->name);
            if (name != "." && name != "..")
                entries.push_back(toRemoteEntry(a, name));
        }
        const bool complete = sftp_dir_eof(dir);
        sftp_closedir(dir);
        if (!complete)
            return QStringLiteral("Could not list %1: %2").arg(shown(remote), w.reason());
    }
    for (const RemoteEntry& e : entries) {
        if (c.stopped())
            break;
        const QByteArray source = joinRemote(remote, e.name);
        // Names that cannot be local file names are skipped rather than mangled.
        const QString name = e.displayName();
        if (name.contains(QChar::ReplacementCharacter) || name.contains(QLatin1Char('/')) ||
            name.contains(QLatin1Char('\\')))
            continue;
        const QString target = QDir(local).filePath(name);
        QString error;
        if (e.kind == RemoteEntry::Kind::Folder) {
            error = downloadTree(w, c, lanes, source, target);
        } else if (e.kind == RemoteEntry::Kind::File ||
                   (e.kind == RemoteEntry::Kind::Symlink && e.targetKind == RemoteEntry::Kind::File)) {
            // A link's listing is the link's own size and time, not its file's.
            const bool plain = e.kind == RemoteEntry::Kind::File;
            if (!lanes.add([source, target, e, plain](SftpWorker& lw, TransferContext& lc) {
                    return downloadFile(lw, lc, source, target, ConflictChoice::Overwrite, true, plain ? &e : nullptr);
                }))
                return {};
        }
        if (!error.isEmpty())
            return error;
    }
    return {};
}

} // namespace

void TransferContext::report(bool force) {
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    if (!force && now - lastReport < 100)
        return;
    lastReport = now;
    if (progress)
        progress(done, total, files);
}

RemoteEntry toRemoteEntry(sftp_attributes_struct* a, const QByteArray& name) {
    RemoteEntry e;
    e.name = name;
    switch (a->type) {
    case SSH_FILEXFER_TYPE_REGULAR:
        e.kind = RemoteEntry::Kind::File;
        break;
    case SSH_FILEXFER_TYPE_DIRECTORY:
        e.kind = RemoteEntry::Kind::Folder;
        break;
    case SSH_FILEXFER_TYPE_SYMLINK:
        e.kind = RemoteEntry::Kind::Symlink;
        break;
    default:
        e.kind = RemoteEntry::Kind::Other;
    }
    e.size = a->size;
    e.modified = mtimeOf(a);
    e.permissions = a->permissions;
    e.owner = a->owner ? QString::fromUtf8(a->owner) : QString::number(a->uid);
    e.group = a->group ? QString::fromUtf8(a->group) : QString::number(a->gid);
    return e;
}

bool remoteStat(SftpWorker& w, const QByteArray& path, RemoteEntry& entry, QString& error, bool follow) {
    error.clear();
    Attributes a(follow ? sftp_stat(w.sftp(), path.constData()) : sftp_lstat(w.sftp(), path.constData()));
    if (!a.raw) {
        const int code = sftp_get_error(w.sftp());
        if (w.connected() && (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH))
            return false;
        error = w.reason();
        return false;
    }
    entry = toRemoteEntry(a.raw, remoteName(path));
    return true;
}

TransferOutcome runTransfer(SftpWorker& w, TransferContext& c, const TransferRequest& r) {
    const bool upload = r.direction == TransferRequest::Direction::Upload;
    if (upload) {
        const QFileInfo info(r.localPath);
        if (!info.exists())
            return failed(QStringLiteral("Could not read %1: No such file").arg(QDir::toNativeSeparators(r.localPath)));
        if (!info.isDir()) {
            c.total = info.size();
            TransferOutcome o = uploadFile(w, c, r.localPath, r.remotePath, r.onConflict, false, false, true);
            c.report(true);
            return o;
        }
        TransferOutcome outcome;
        QByteArray remote = r.remotePath;
        RemoteEntry existing;
        QString error;
        const bool exists = remoteStat(w, remote, existing, error);
        if (!error.isEmpty())
            return failed(QStringLiteral("Could not write %1: %2").arg(shown(remote), error));
        if (!settleConflict(
                r.onConflict, [&] { return exists; },
                [&] {
                    remote = freeRemoteName(w, remote);
                    outcome.remoteTarget = remote;
                },
                outcome))
            return outcome;
        {
            FileLanes lanes(w, c);
            error = uploadTree(w, c, lanes, r.localPath, remote);
            const QString copying = lanes.finish();
            if (error.isEmpty())
                error = copying;
        }
        c.report(true);
        if (!error.isEmpty())
            return failed(error);
        return c.stopped() ? stoppedOutcome(c) : outcome;
    }

    RemoteEntry source;
    QString error;
    if (!remoteStat(w, r.remotePath, source, error, true))
        return failed(QStringLiteral("Could not read %1: %2")
                          .arg(shown(r.remotePath), error.isEmpty() ? QStringLiteral("No such file") : error));
    if (source.kind != RemoteEntry::Kind::Folder) {
        c.total = qint64(source.size);
        TransferOutcome o = downloadFile(w, c, r.remotePath, r.localPath, r.onConflict, false, nullptr, true);
        c.report(true);
        return o;
    }
    TransferOutcome outcome;
    QString local = r.localPath;
    if (!settleConflict(
            r.onConflict, [&] { return QFileInfo::exists(local); },
            [&] {
                local = freeLocalName(local);
                outcome.localTarget = local;
            },
            outcome))
        return outcome;
    {
        FileLanes lanes(w, c);
        error = downloadTree(w, c, lanes, r.remotePath, local);
        const QString copying = lanes.finish();
        if (error.isEmpty())
            error = copying;
    }
    c.report(true);
    if (!error.isEmpty())
        return failed(error);
    return c.stopped() ? stoppedOutcome(c) : outcome;
}

void removePart(SftpWorker& w, const TransferRequest& r) {
    if (r.direction == TransferRequest::Direction::Download) {
        QFile::remove(r.localPath + QLatin1String(NativeSftpClient::kPartSuffix));
        return;
    }
    QString error;
    if (w.ensureConnected(error))
        sftp_unlink(w.sftp(), QByteArray(r.remotePath + NativeSftpClient::kPartSuffix).constData());
}

} // namespace velmor::detail
