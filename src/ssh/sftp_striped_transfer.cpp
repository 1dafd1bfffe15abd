#include "ssh/sftp_striped_transfer.h"

#include "ssh/sftp_worker.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <set>

namespace velmor::detail {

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

namespace {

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

} // namespace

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

} // namespace velmor::detail
