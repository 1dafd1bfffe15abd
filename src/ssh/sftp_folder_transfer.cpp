#include "ssh/sftp_folder_transfer.h"

#include "ssh/sftp_file_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <deque>

namespace velmor::detail {

namespace {

using Status = TransferState::Status;

// Files of one folder transfer are copied on this many more connections besides the
// worker's own, each opened once this many files wait for a connection.
constexpr int kExtraLanes = 3;
constexpr size_t kFilesPerLane = 8;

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

QString uploadFolder(SftpWorker& w, TransferContext& c, const QString& local, const QByteArray& remote) {
    FileLanes lanes(w, c);
    const QString error = uploadTree(w, c, lanes, local, remote);
    const QString copying = lanes.finish();
    return error.isEmpty() ? copying : error;
}

QString downloadFolder(SftpWorker& w, TransferContext& c, const QByteArray& remote, const QString& local) {
    FileLanes lanes(w, c);
    const QString error = downloadTree(w, c, lanes, remote, local);
    const QString copying = lanes.finish();
    return error.isEmpty() ? copying : error;
}

} // namespace velmor::detail
