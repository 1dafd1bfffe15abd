#include "ssh/native_sftp_client.h"

#include "ssh/known_hosts.h"
#include "ssh/ssh_factory.h"
#include "ssh/sftp_transfer.h"
#include "ssh/sftp_worker.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>

namespace velmor {

using detail::SftpWorker;
using detail::TransferOutcome;
using Status = TransferState::Status;

// ---- shared helpers ------------------------------------------------------------------

QString permissionText(const RemoteEntry& e) {
    QString text;
    switch (e.kind) {
    case RemoteEntry::Kind::Folder:
        text += QLatin1Char('d');
        break;
    case RemoteEntry::Kind::Symlink:
        text += QLatin1Char('l');
        break;
    case RemoteEntry::Kind::File:
        text += QLatin1Char('-');
        break;
    case RemoteEntry::Kind::Other:
        text += QLatin1Char('?');
        break;
    }
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        text += (e.permissions & (0400u >> i)) ? QLatin1Char(letters[i]) : QLatin1Char('-');
    return text;
}

QString sizeText(quint64 bytes) {
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    int unit = -1;
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QByteArray joinRemote(const QByteArray& folder, const QByteArray& name) {
    if (folder.isEmpty())
        return name;
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QByteArray remoteParent(const QByteArray& path) {
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf('/');
    if (slash < 0)
        return QByteArray(".");
    if (slash == 0)
        return QByteArray("/");
    return trimmed.left(slash);
}

QByteArray remoteName(const QByteArray& path) {
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf('/');
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

QString keepBothName(const QString& name, int n) {
    // "archive.tar.gz" keeps its whole extension after the first dot that is not
    // leading; ".bashrc" has none.
    const qsizetype dot = name.indexOf(QLatin1Char('.'), 1);
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
}

// ---- jobs ------------------------------------------------------------------------------

namespace {

// Runs `f` on the worker and completes the returned future with its result on the
// worker thread; awaiting it resumes on the UI thread.
template <typename R, typename F>
QFuture<R> submit(SftpWorker& worker, F f) {
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    worker.post([promise, f = std::move(f)](SftpWorker& w) mutable {
        R result = f(w);
        promise->addResult(std::move(result));
        promise->finish();
    });
    return future;
}

// A job that needs the connection: `f` runs only once it is up.
template <typename R, typename F>
QFuture<R> submitConnected(SftpWorker& worker, F f) {
    return submit<R>(worker, [f = std::move(f)](SftpWorker& w) mutable {
        QString error;
        if (!w.ensureConnected(error)) {
            R failed;
            failed.error = error;
            return failed;
        }
        return f(w);
    });
}

QString fail(SftpWorker& w, const char* what, const QByteArray& path) {
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), QString::fromUtf8(path), w.reason());
}

// A job of the browsing connection; "Not connected" at once when there is none.
template <typename R, typename F>
QCoro::Task<R> onBrowser(SftpWorker* browser, F job) {
    if (!browser) {
        R reply;
        reply.error = QStringLiteral("Not connected");
        co_return reply;
    }
    QFuture<R> future = submitConnected<R>(*browser, std::move(job));
    R reply = co_await future;
    co_return reply;
}

// The reply to one libssh call that returns 0 when it succeeds.
SftpReply replyOf(SftpWorker& w, int rc, const char* what, const QByteArray& path) {
    SftpReply reply;
    if (rc != 0)
        reply.error = fail(w, what, path);
    return reply;
}

// Every entry below and including `path` (an lstat'ed entry), removed when `remove`;
// folders are walked one at a time, each listed once, and removed once emptied. A
// name the server lists that is empty or holds a "/" would stand for another path
// (an empty one for the folder itself): the walk stops there, as it does beyond
// kMaxDepth folders or a listing of more than kMaxListing entries.
bool walkTree(SftpWorker& w, const QByteArray& path, const RemoteEntry& entry, bool remove, qint64& count,
              QString& error) {
    struct Folder {
        QByteArray path;
        int depth;
        bool listed = false;
    };
    if (entry.kind != RemoteEntry::Kind::Folder) {
        if (remove && sftp_unlink(w.sftp(), path.constData()) != 0) {
            error = fail(w, "Could not delete", path);
            return false;
        }
        ++count;
        return true;
    }
    std::vector<Folder> stack{{path, 0}};
    QList<RemoteEntry> children;
    while (!stack.empty()) {
        Folder& folder = stack.back();
        if (folder.listed) {
            // Everything below it is gone.
            if (remove && sftp_rmdir(w.sftp(), folder.path.constData()) != 0) {
                error = fail(w, "Could not delete", folder.path);
                return false;
            }
            ++count;
            stack.pop_back();
            continue;
        }
        folder.listed = true;
        const QByteArray at = folder.path;
        const int depth = folder.depth;
        if (!detail::listRemote(w, at, children, error))
            return false;
        for (const RemoteEntry& child : children) {
            if (child.name.isEmpty() || child.name.contains('/')) {
                error = QStringLiteral("Could not open %1: the server listed an entry whose name %2")
                            .arg(QString::fromUtf8(at), child.name.isEmpty() ? QStringLiteral("is empty")
                                                                             : QStringLiteral("holds a “/”"));
                return false;
            }
            const QByteArray childPath = joinRemote(at, child.name);
            if (child.kind == RemoteEntry::Kind::Folder) {
                if (depth >= detail::kMaxDepth) {
                    error = QStringLiteral("Could not open %1: its folders nest more than %2 deep")
                                .arg(QString::fromUtf8(childPath))
                                .arg(detail::kMaxDepth);
                    return false;
                }
                stack.push_back({childPath, depth + 1}); // `folder` is not used after this
            } else if (remove && sftp_unlink(w.sftp(), childPath.constData()) != 0) {
                error = fail(w, "Could not delete", childPath);
                return false;
            } else {
                ++count;
            }
        }
    }
    return true;
}

SftpCountReply countOrRemove(SftpWorker& w, const QByteArray& path, bool remove) {
    SftpCountReply reply;
    RemoteEntry entry;
    QString error;
    if (!detail::remoteStat(w, path, entry, error)) {
        reply.error = QStringLiteral("%1 %2: %3")
                          .arg(remove ? QStringLiteral("Could not delete") : QStringLiteral("Could not open"),
                               QString::fromUtf8(path), error.isEmpty() ? QStringLiteral("No such file") : error);
        return reply;
    }
    walkTree(w, path, entry, remove, reply.count, reply.error);
    return reply;
}

} // namespace

// ---- the client ------------------------------------------------------------------------

struct NativeSftpClient::Item {
    TransferState state;
    // The part file the last attempt left (a single file's), removed when the
    // transfer is given up.
    QString part;
    std::shared_ptr<std::atomic<int>> control = std::make_shared<std::atomic<int>>(detail::kRun);
    // Speed: bytes and time of the last sample.
    QElapsedTimer clock;
    qint64 sampleBytes = 0;
    qint64 sampleAt = 0;
};

struct NativeSftpClient::Slot {
    std::unique_ptr<SftpWorker> worker;
    quint64 current = 0; // the transfer running here, 0 when idle
};

NativeSftpClient::NativeSftpClient(QObject* parent) : NativeSftpClient(Options(), parent) {}

NativeSftpClient::NativeSftpClient(Options options, QObject* parent)
    : SftpClient(parent), _options(std::move(options)) {
    if (!_options.knownHosts)
        _options.knownHosts = std::make_shared<KnownHosts>(KnownHosts::defaultPath());
    for (int i = 0; i < std::max(1, _options.transferSlots); ++i)
        _slots.push_back(std::make_unique<Slot>());
}

NativeSftpClient::~NativeSftpClient() {
    // Cut every connection first, so no worker waits on the network while joining.
    if (_browser)
        _browser->abort();
    for (auto& slot : _slots)
        if (slot->worker)
            slot->worker->abort();
    _slots.clear();
    _browser.reset();
}

QCoro::Task<SftpReply> NativeSftpClient::connect(SshBackendConfig config) {
    if (_closed || _browser)
        co_return SftpReply{QStringLiteral("Already connected")};
    _config = config;
    detail::SshConnectionSettings settings;
    settings.config = std::move(config);
    settings.knownHosts = _options.knownHosts;
    _browser = std::make_unique<SftpWorker>(std::move(settings), _options.timeoutSeconds);
    QPointer<NativeSftpClient> self(this);
    QFuture<SftpReply> future = submit<SftpReply>(*_browser, [](SftpWorker& w) {
        SftpReply reply;
        w.ensureConnected(reply.error);
        return reply;
    });
    SftpReply reply = co_await future;
    if (self && reply.ok()) {
        self->_connected = true;
        self->_pump();
    }
    co_return reply;
}

QCoro::Task<SftpPathReply> NativeSftpClient::home() {
    return canonical(QByteArray("."));
}

QCoro::Task<SftpPathReply> NativeSftpClient::canonical(QByteArray path) {
    return onBrowser<SftpPathReply>(_browser.get(), [path](SftpWorker& w) {
        SftpPathReply reply;
        char* resolved = sftp_canonicalize_path(w.sftp(), path.constData());
        if (!resolved) {
            reply.error = fail(w, "Could not open", path);
            return reply;
        }
        reply.path = QByteArray(resolved);
        ssh_string_free_char(resolved);
        return reply;
    });
}

QCoro::Task<SftpListing> NativeSftpClient::list(QByteArray path) {
    return onBrowser<SftpListing>(_browser.get(), [path](SftpWorker& w) {
        SftpListing listing;
        listing.path = path;
        if (!detail::listRemote(w, path, listing.entries, listing.error))
            return listing;
        // What a link points to decides how it opens; a dangling one stays Other.
        for (RemoteEntry& e : listing.entries) {
            if (e.kind != RemoteEntry::Kind::Symlink)
                continue;
            RemoteEntry target;
            QString ignored;
            if (detail::remoteStat(w, joinRemote(path, e.name), target, ignored, true))
                e.targetKind = target.kind;
        }
        return listing;
    });
}

QCoro::Task<SftpStatReply> NativeSftpClient::stat(QByteArray path) {
    return onBrowser<SftpStatReply>(_browser.get(), [path](SftpWorker& w) {
        SftpStatReply reply;
        reply.exists = detail::remoteStat(w, path, reply.entry, reply.error);
        if (reply.exists && reply.entry.kind == RemoteEntry::Kind::Symlink) {
            RemoteEntry target;
            QString ignored;
            if (detail::remoteStat(w, path, target, ignored, true))
                reply.entry.targetKind = target.kind;
        }
        if (!reply.error.isEmpty())
            reply.error = QStringLiteral("Could not open %1: %2").arg(QString::fromUtf8(path), reply.error);
        return reply;
    });
}

QCoro::Task<SftpReply> NativeSftpClient::makeFolder(QByteArray path) {
    return onBrowser<SftpReply>(_browser.get(), [path](SftpWorker& w) {
        return replyOf(w, sftp_mkdir(w.sftp(), path.constData(), 0755), "Could not create", path);
    });
}

QCoro::Task<SftpReply> NativeSftpClient::rename(QByteArray from, QByteArray to) {
    return onBrowser<SftpReply>(_browser.get(), [from, to](SftpWorker& w) {
        return replyOf(w, sftp_rename(w.sftp(), from.constData(), to.constData()), "Could not rename", from);
    });
}

QCoro::Task<SftpCountReply> NativeSftpClient::remove(QByteArray path) {
    return onBrowser<SftpCountReply>(_browser.get(), [path](SftpWorker& w) { return countOrRemove(w, path, true); });
}

QCoro::Task<SftpCountReply> NativeSftpClient::count(QByteArray path) {
    return onBrowser<SftpCountReply>(_browser.get(), [path](SftpWorker& w) { return countOrRemove(w, path, false); });
}

QCoro::Task<SftpReply> NativeSftpClient::setPermissions(QByteArray path, quint32 mode) {
    return onBrowser<SftpReply>(_browser.get(), [path, mode](SftpWorker& w) {
        return replyOf(w, sftp_chmod(w.sftp(), path.constData(), mode & 07777), "Could not change the permissions of",
                       path);
    });
}

QCoro::Task<SftpReply> NativeSftpClient::makeSymlink(QByteArray target, QByteArray link) {
    return onBrowser<SftpReply>(_browser.get(), [target, link](SftpWorker& w) {
        return replyOf(w, sftp_symlink(w.sftp(), target.constData(), link.constData()), "Could not create", link);
    });
}

QCoro::Task<void> NativeSftpClient::close(bool removePartial) {
    if (_closed)
        co_return;
    _closed = true;
    QList<quint64> changed;
    for (auto& item : _items) {
        if (item->state.status == Status::Queued || item->state.status == Status::Conflict) {
            item->state.status = Status::Cancelled;
            changed.append(item->state.id);
        } else if (item->state.status == Status::Running) {
            item->control->store(removePartial ? detail::kCancel : detail::kStop);
        } else if (item->state.status == Status::Failed && removePartial) {
            _removePart(*item); // on the browsing connection, before it closes
        }
    }
    for (quint64 id : changed)
        emit transferChanged(id);
    // Each slot finishes (and cleans up) its transfer; a server that does not answer
    // within a few seconds has its connections cut.
    QPointer<NativeSftpClient> self(this);
    std::vector<QFuture<bool>> idle;
    for (auto& slot : _slots)
        if (slot->worker)
            idle.push_back(submit<bool>(*slot->worker, [](SftpWorker&) { return true; }));
    QTimer::singleShot(5000, this, [this] {
        for (auto& slot : _slots)
            if (slot->worker)
                slot->worker->abort();
    });
    for (QFuture<bool>& f : idle)
        co_await f;
    if (!self)
        co_return;
    // Reports of the transfers that have just ended are still queued; they arrive
    // before anything posted after them.
    QFuture<bool> settled;
    {
        auto promise = std::make_shared<QPromise<bool>>();
        settled = promise->future();
        promise->start();
        QMetaObject::invokeMethod(
            this,
            [promise] {
                promise->addResult(true);
                promise->finish();
            },
            Qt::QueuedConnection);
    }
    co_await settled;
    if (!self)
        co_return;
    if (_browser)
        _browser->abort();
    for (auto& slot : _slots)
        if (slot->worker)
            slot->worker->abort();
    for (auto& slot : _slots)
        slot->worker.reset();
    _browser.reset();
    _connected = false;
}

// ---- the transfer queue --------------------------------------------------------------

quint64 NativeSftpClient::enqueue(TransferRequest request) {
    auto item = std::make_unique<Item>();
    item->state.id = _nextId++;
    item->state.request = std::move(request);
    item->state.status = _closed ? Status::Cancelled : Status::Queued;
    const quint64 id = item->state.id;
    _items.push_back(std::move(item));
    emit transferChanged(id);
    _pump();
    return id;
}

NativeSftpClient::Item* NativeSftpClient::_find(quint64 id) {
    for (auto& item : _items)
        if (item->state.id == id)
            return item.get();
    return nullptr;
}

void NativeSftpClient::cancel(quint64 id) {
    Item* item = _find(id);
    if (!item)
        return;
    switch (item->state.status) {
    case Status::Running:
        item->control->store(detail::kCancel);
        return;
    case Status::Failed:
        // A failed transfer keeps its part for a retry; giving up removes it.
        _removePart(*item);
        [[fallthrough]];
    case Status::Queued:
    case Status::Conflict:
        item->state.status = Status::Cancelled;
        emit transferChanged(id);
        return;
    default:
        return;
    }
}

void NativeSftpClient::retry(quint64 id) {
    Item* item = _find(id);
    if (!item || _closed || (item->state.status != Status::Failed && item->state.status != Status::Cancelled))
        return;
    item->state.status = Status::Queued;
    item->state.error.clear();
    item->state.doneBytes = 0;
    item->state.filesDone = 0;
    item->state.bytesPerSecond = 0;
    emit transferChanged(id);
    _pump();
}

void NativeSftpClient::_removePart(Item& item) {
    if (item.part.isEmpty() || !_browser)
        return;
    _browser->post([direction = item.state.request.direction, part = std::exchange(item.part, {})](
                       SftpWorker& w) { detail::removePart(w, direction, part); });
}

void NativeSftpClient::resolve(quint64 id, ConflictChoice choice) {
    Item* item = _find(id);
    if (!item || item->state.status != Status::Conflict || choice == ConflictChoice::Ask)
        return;
    item->state.request.onConflict = choice;
    item->state.status = Status::Queued;
    emit transferChanged(id);
    _pump();
}

QList<TransferState> NativeSftpClient::transfers() const {
    QList<TransferState> list;
    list.reserve(qsizetype(_items.size()));
    for (const auto& item : _items)
        list.append(item->state);
    return list;
}

void NativeSftpClient::clearFinished() {
    QList<quint64> cleared;
    for (const auto& item : _items)
        if (item->state.finished())
            cleared.append(item->state.id);
    for (quint64 id : cleared)
        clear(id);
}

void NativeSftpClient::clear(quint64 id) {
    const auto it = std::find_if(_items.begin(), _items.end(),
                                 [id](const std::unique_ptr<Item>& item) { return item->state.id == id; });
    if (it == _items.end() || !(*it)->state.finished())
        return;
    // Without its row a failed transfer cannot be retried: its part goes too.
    if ((*it)->state.status == Status::Failed)
        _removePart(**it);
    _items.erase(it);
    emit transferChanged(id);
}

void NativeSftpClient::_pump() {
    if (_closed || !_connected)
        return;
    for (auto& slot : _slots) {
        if (slot->current)
            continue;
        Item* next = nullptr;
        for (auto& item : _items)
            if (item->state.status == Status::Queued) {
                next = item.get();
                break;
            }
        if (!next)
            return;
        _start(*slot, *next);
    }
}

void NativeSftpClient::_start(Slot& slot, Item& item) {
    if (!slot.worker) {
        detail::SshConnectionSettings settings;
        settings.config = _config;
        settings.knownHosts = _options.knownHosts;
        slot.worker = std::make_unique<SftpWorker>(std::move(settings), _options.timeoutSeconds);
    }
    slot.current = item.state.id;
    item.state.status = Status::Running;
    item.state.error.clear();
    item.state.folder = false;
    item.state.totalBytes = -1;
    item.state.totalFiles = -1;
    item.state.notes.clear();
    item.state.skippedEntries = 0;
    item.state.renamedEntries = 0;
    item.control->store(detail::kRun);
    item.clock.start();
    item.sampleBytes = 0;
    item.sampleAt = 0;
    emit transferChanged(item.state.id);

    const quint64 id = item.state.id;
    Slot* slotPointer = &slot;
    // Reports are queued to this object: once it is gone, they are dropped.
    slot.worker->post([this, slotPointer, id, request = item.state.request, control = item.control](SftpWorker& w) {
        detail::TransferContext context;
        context.control = control;
        context.progress = [this, id](detail::TransferProgress progress) {
            QMetaObject::invokeMethod(
                this, [this, id, progress = std::move(progress)] { _progress(id, progress); },
                Qt::QueuedConnection);
        };
        TransferOutcome outcome;
        QString error;
        if (!w.ensureConnected(error)) {
            outcome.status = Status::Failed;
            outcome.error = error;
        } else {
            outcome = detail::runTransfer(w, context, request);
            // After a failure the connection may be half gone in ways the library does
            // not report yet; the next transfer starts on a fresh one.
            if (outcome.status == Status::Failed)
                w.drop();
        }
        QMetaObject::invokeMethod(
            this, [this, slotPointer, id, outcome] { _finish(slotPointer, id, outcome); }, Qt::QueuedConnection);
    });
}

void NativeSftpClient::_progress(quint64 id, const detail::TransferProgress& progress) {
    Item* item = _find(id);
    if (!item || item->state.status != Status::Running)
        return;
    TransferState& s = item->state;
    const qint64 done = progress.done;
    s.doneBytes = done;
    s.totalBytes = progress.total;
    s.filesDone = progress.files;
    s.totalFiles = progress.totalFiles;
    s.folder = progress.folder;
    for (const TransferNote& note : progress.notes) {
        ++(note.skipped ? s.skippedEntries : s.renamedEntries);
        if (s.notes.size() < TransferState::kMaxNotes)
            s.notes.append(note);
    }
    // Speed over the last half second or more, smoothed.
    const qint64 now = item->clock.elapsed();
    if (now - item->sampleAt >= 500) {
        const double rate = double(done - item->sampleBytes) * 1000.0 / double(now - item->sampleAt);
        s.bytesPerSecond = s.bytesPerSecond > 0 ? 0.6 * rate + 0.4 * s.bytesPerSecond : rate;
        item->sampleAt = now;
        item->sampleBytes = done;
    }
    emit transferChanged(id);
}

void NativeSftpClient::_finish(Slot* slot, quint64 id, const TransferOutcome& outcome) {
    slot->current = 0;
    Item* item = _find(id);
    if (item) {
        TransferState& s = item->state;
        s.status = outcome.status;
        s.error = outcome.error;
        s.bytesPerSecond = 0;
        // A cancelled transfer has removed its part; a finished one has none left.
        item->part = outcome.status == Status::Failed ? outcome.part : QString();
        // A new name chosen by "keep both" stays the target, so a retry resumes it.
        if (!outcome.localTarget.isEmpty()) {
            s.request.localPath = outcome.localTarget;
            s.request.onConflict = ConflictChoice::Overwrite;
        }
        if (!outcome.remoteTarget.isEmpty()) {
            s.request.remotePath = outcome.remoteTarget;
            s.request.onConflict = ConflictChoice::Overwrite;
        }
        s.finalTarget = s.request.direction == TransferRequest::Direction::Download
                            ? s.request.localPath
                            : QString::fromUtf8(s.request.remotePath);
        emit transferChanged(id);
    }
    _pump();
}

QString NativeSftpClient::partPath(const QString& target, qint64 size, qint64 mtime) {
    return detail::partPath(target, size, mtime);
}

QByteArray NativeSftpClient::partPath(const QByteArray& target, qint64 size, qint64 mtime) {
    return detail::partPath(target, size, mtime);
}

std::unique_ptr<SftpClient> createSftpClient(std::shared_ptr<KnownHosts> knownHosts) {
    NativeSftpClient::Options options;
    options.knownHosts = std::move(knownHosts);
    return std::make_unique<NativeSftpClient>(std::move(options));
}

} // namespace velmor
