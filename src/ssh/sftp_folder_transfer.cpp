#include "ssh/sftp_folder_transfer.h"

#include "ssh/local_names.h"
#include "ssh/sftp_file_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <deque>
#include <thread>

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

    // Walk or count thread: an entry left out or renamed.
    void note(TransferNote note) {
        std::lock_guard lock(_mutex);
        _context.notes.append(std::move(note));
        _context.report();
    }

    // Count thread: what the transfer holds in all.
    void setTotals(qint64 bytes, qint64 files) {
        std::lock_guard lock(_mutex);
        _context.total = bytes;
        _context.totalFiles = files;
        _context.report(true);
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
        lane.context.progress = [this, &lane](TransferProgress) {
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

    std::mutex _mutex; // guards what follows, and _context's counts, notes and reports
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Copy> _queue;
    bool _walked = false;
    int _running = 0; // helper lanes still running
    QString _error;
};

// An entry's path below the transfer's folder, for a note.
QString below(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// Why a part file is left out of a folder transfer.
const QString kPartLeftOut = QStringLiteral("it is a partly copied file a stopped transfer left");

// Why an entry that is neither a file nor a folder is left out.
QString notCopied(RemoteEntry::Kind kind) {
    return kind == RemoteEntry::Kind::Symlink ? QStringLiteral("links are not copied")
                                              : QStringLiteral("it is neither a file nor a folder");
}

// Counts in the background what a folder transfer will copy, so that its progress can
// show a share and the time left: the local tree on a thread of its own, the remote
// one over a connection of its own. It never holds up the copy, which starts at once;
// it gives its totals to the lanes when done, and nothing when it fails or is stopped.
class BackgroundCount {
public:
    explicit BackgroundCount(FileLanes& lanes) : _lanes(lanes) {}
    ~BackgroundCount() { stop(); }
    BackgroundCount(const BackgroundCount&) = delete;
    BackgroundCount& operator=(const BackgroundCount&) = delete;

    // The files below the local folder `root`, as the upload walk takes them.
    void startLocal(const QString& root) {
        _thread = std::thread([this, root] {
            qint64 bytes = 0;
            qint64 files = 0;
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext() && !_stop.load()) {
                const QFileInfo info = it.nextFileInfo();
                if (info.isFile() && !isPartName(info.fileName())) {
                    bytes += info.size();
                    ++files;
                }
            }
            if (!_stop.load())
                _lanes.setTotals(bytes, files);
        });
    }

    // The files below the remote folder `root` that the download walk will copy into
    // `local`, over a connection like `worker`'s.
    void startRemote(const SftpWorker& worker, const QByteArray& root, const QString& local) {
        _helper = std::make_unique<SftpWorker>(worker.settings(), worker.timeoutSeconds());
        _helper->post([this, root, local](SftpWorker& w) {
            QString error;
            if (!w.ensureConnected(error))
                return;
            struct Folder {
                QByteArray remote;
                QString local;
                int depth;
            };
            std::vector<Folder> stack{{root, local, 0}};
            qint64 bytes = 0;
            qint64 files = 0;
            QList<RemoteEntry> entries;
            while (!stack.empty()) {
                const Folder folder = std::move(stack.back());
                stack.pop_back();
                if (_stop.load() || !listRemote(w, folder.remote, entries, error))
                    return;
                LocalFolderNames names(folder.local);
                for (const RemoteEntry& e : entries) {
                    const LocalTarget target = names.take(e.name);
                    if (!target.ok())
                        continue;
                    if (e.kind == RemoteEntry::Kind::File && !isPartName(target.name)) {
                        bytes += qint64(e.size);
                        ++files;
                    } else if (e.kind == RemoteEntry::Kind::Folder) {
                        if (folder.depth >= kMaxDepth)
                            return;
                        stack.push_back({joinRemote(folder.remote, e.name), target.path, folder.depth + 1});
                    }
                }
            }
            if (!_stop.load())
                _lanes.setTotals(bytes, files);
        });
    }

    void stop() {
        _stop.store(true);
        if (_helper) {
            _helper->abort();
            _helper.reset(); // joins its thread
        }
        if (_thread.joinable())
            _thread.join();
    }

private:
    FileLanes& _lanes;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::unique_ptr<SftpWorker> _helper;
};

// Makes a remote folder, the owner's alone until `made` folders are given their modes;
// a folder already there is fine.
bool mkdirRemote(SftpWorker& w, const QByteArray& path, QString& error, bool& made) {
    made = false;
    if (sftp_mkdir(w.sftp(), path.constData(), 0700) == 0) {
        made = true;
        return true;
    }
    RemoteEntry e;
    QString ignored;
    if (remoteStat(w, path, e, ignored, true) && e.kind == RemoteEntry::Kind::Folder)
        return true;
    error = QStringLiteral("Could not create %1: %2").arg(shown(path), w.reason());
    return false;
}

// Makes a local folder the same way.
bool mkdirLocal(const QString& path, QString& error, bool& made) {
    made = false;
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    if (!QDir().mkpath(info.absolutePath()) ||
        !(kLocalModes ? QDir().mkdir(path, permissionsOf(0700)) : QDir().mkdir(path))) {
        error = QStringLiteral("Could not create %1").arg(QDir::toNativeSeparators(path));
        return false;
    }
    made = true;
    return true;
}

// A remote folder's mode, or that of a new folder when the server gives none.
quint32 folderMode(quint32 permissions) {
    return permissions == 0 ? 0755 : permissions & 0777;
}

// Folders a transfer made, with the modes they get once what is in them is copied.
template <typename Path>
using MadeFolders = std::vector<std::pair<Path, quint32>>;

QString uploadTree(SftpWorker& w, TransferContext& c, FileLanes& lanes, const QString& local,
                   const QByteArray& remote, MadeFolders<QByteArray>& made) {
    struct Folder {
        QString local;
        QByteArray remote;
        QString shown;
    };
    std::vector<Folder> stack{{local, remote, QString()}};
    while (!stack.empty() && !c.stopped()) {
        const Folder folder = std::move(stack.back());
        stack.pop_back();
        QString error;
        bool fresh = false;
        if (!mkdirRemote(w, folder.remote, error, fresh))
            return error;
        if (fresh)
            made.emplace_back(folder.remote, localMode(QFileInfo(folder.local)));
        // One level at a time: a large tree starts copying at once.
        std::vector<Folder> inside;
        QDirIterator it(folder.local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (it.hasNext() && !c.stopped()) {
            const QFileInfo info = it.nextFileInfo();
            const QString shownPath = below(folder.shown, info.fileName());
            const QByteArray target = joinRemote(folder.remote, info.fileName().toUtf8());
            if (info.isDir()) {
                if (info.isSymLink())
                    lanes.note({shownPath, QStringLiteral("links to folders are not followed")});
                else
                    inside.push_back({info.filePath(), target, shownPath});
            } else if (info.isFile() && isPartName(info.fileName())) {
                lanes.note({shownPath, kPartLeftOut});
            } else if (info.isFile()) {
                if (!lanes.add(
                        [source = info.filePath(), target, fresh](SftpWorker& lw, TransferContext& lc) {
                            FileCopy how;
                            how.choice = ConflictChoice::Overwrite;
                            how.skipSame = true;
                            how.fresh = fresh;
                            return uploadFile(lw, lc, source, target, how);
                        }))
                    return {}; // the failure is the lanes' to tell
            } else {
                lanes.note({shownPath, QStringLiteral("it is neither a file nor a folder")});
            }
        }
        stack.insert(stack.end(), std::make_move_iterator(inside.rbegin()),
                     std::make_move_iterator(inside.rend()));
    }
    return {};
}

QString downloadTree(SftpWorker& w, TransferContext& c, FileLanes& lanes, const QByteArray& remote,
                     const QString& local, quint32 rootMode, MadeFolders<QString>& made) {
    struct Folder {
        QByteArray remote;
        QString local;
        QString shown;
        int depth;
        quint32 mode;
    };
    std::vector<Folder> stack{{remote, local, QString(), 0, rootMode}};
    QList<RemoteEntry> entries;
    while (!stack.empty() && !c.stopped()) {
        const Folder folder = std::move(stack.back());
        stack.pop_back();
        QString error;
        bool fresh = false;
        if (!mkdirLocal(folder.local, error, fresh))
            return error;
        if (fresh)
            made.emplace_back(folder.local, folder.mode);
        if (!listRemote(w, folder.remote, entries, error))
            return error;
        LocalFolderNames names(folder.local);
        std::vector<Folder> inside;
        for (const RemoteEntry& e : entries) {
            if (c.stopped())
                break;
            const QString shownPath = below(folder.shown, visibleName(e.name));
            if (e.kind != RemoteEntry::Kind::File && e.kind != RemoteEntry::Kind::Folder) {
                lanes.note({shownPath, notCopied(e.kind)});
                continue;
            }
            // Every name is checked as a local name first (an empty one included, which
            // would otherwise stand for the folder itself).
            const LocalTarget target = names.take(e.name);
            if (!target.ok()) {
                lanes.note({shownPath, target.refusal});
                continue;
            }
            if (e.kind == RemoteEntry::Kind::File && isPartName(target.name)) {
                lanes.note({shownPath, kPartLeftOut});
                continue;
            }
            if (target.marked)
                lanes.note({shownPath,
                            QStringLiteral("its name is not UTF-8: saved as “%1”").arg(target.name), false});
            const QByteArray source = joinRemote(folder.remote, e.name);
            if (e.kind == RemoteEntry::Kind::Folder) {
                if (folder.depth >= kMaxDepth)
                    return QStringLiteral("Could not copy %1: its folders nest more than %2 deep")
                        .arg(shown(source))
                        .arg(kMaxDepth);
                inside.push_back(
                    {source, target.path, shownPath, folder.depth + 1, folderMode(e.permissions)});
                continue;
            }
            if (!lanes.add([source, path = target.path, e](SftpWorker& lw, TransferContext& lc) {
                    FileCopy how;
                    how.choice = ConflictChoice::Overwrite;
                    how.skipSame = true;
                    how.listed = &e;
                    return downloadFile(lw, lc, source, path, how);
                }))
                return {};
        }
        stack.insert(stack.end(), std::make_move_iterator(inside.rbegin()),
                     std::make_move_iterator(inside.rend()));
    }
    return {};
}

} // namespace

QString uploadFolder(SftpWorker& w, TransferContext& c, const QString& local, const QByteArray& remote) {
    FileLanes lanes(w, c);
    BackgroundCount count(lanes);
    count.startLocal(local);
    MadeFolders<QByteArray> made;
    QString error = uploadTree(w, c, lanes, local, remote, made);
    const QString copying = lanes.finish();
    count.stop();
    if (error.isEmpty())
        error = copying;
    // Deepest first, so that a folder closed to its owner does not stop the ones in it.
    for (auto it = made.rbegin(); it != made.rend() && w.connected(); ++it)
        if (sftp_chmod(w.sftp(), it->first.constData(), it->second) != 0 && error.isEmpty())
            error =
                QStringLiteral("Could not set the permissions of %1: %2").arg(shown(it->first), w.reason());
    return error;
}

QString downloadFolder(SftpWorker& w, TransferContext& c, const QByteArray& remote, const QString& local,
                       quint32 mode) {
    FileLanes lanes(w, c);
    BackgroundCount count(lanes);
    count.startRemote(w, remote, local);
    MadeFolders<QString> made;
    QString error = downloadTree(w, c, lanes, remote, local, folderMode(mode), made);
    const QString copying = lanes.finish();
    count.stop();
    if (error.isEmpty())
        error = copying;
    for (auto it = made.rbegin(); kLocalModes && it != made.rend(); ++it)
        if (!QFile::setPermissions(it->first, permissionsOf(it->second)) && error.isEmpty())
            error = QStringLiteral("Could not set the permissions of %1")
                        .arg(QDir::toNativeSeparators(it->first));
    return error;
}

} // namespace velmor::detail
