#include "ssh/sftp_transfer.h"

#include "ssh/native_sftp_client.h"
#include "ssh/sftp_file_transfer.h"
#include "ssh/sftp_folder_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>

namespace velmor::detail {

using Status = TransferState::Status;

// ---- shared by the kinds of transfer -------------------------------------------------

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

// "name (2).ext" for a file name (keepBothName); a leading dot is part of the name, not
// an extension.
QString freeLocalName(const QString& path) {
    const QFileInfo info(path);
    for (int n = 2;; ++n) {
        const QString candidate = info.dir().filePath(keepBothName(info.fileName(), n));
        if (!QFileInfo::exists(candidate) && !QFileInfo::exists(candidate + QLatin1String(NativeSftpClient::kPartSuffix)))
            return candidate;
    }
}

QByteArray freeRemoteName(SftpWorker& w, const QByteArray& path) {
    const QByteArray folder = remoteParent(path);
    const QString name = QString::fromUtf8(remoteName(path));
    for (int n = 2; n < 10000; ++n) {
        const QByteArray candidate = joinRemote(folder, keepBothName(name, n).toUtf8());
        Attributes a(sftp_lstat(w.sftp(), candidate.constData()));
        if (!a.raw)
            return candidate;
    }
    return joinRemote(folder, keepBothName(name, 10000).toUtf8());
}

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

namespace {

// "Could not <verb> <remote>: " and the connection's reason, or that it was lost.
QString remoteError(const char* verb, SftpWorker& w, const QByteArray& remote) {
    return QStringLiteral("Could not %1 %2: %3")
        .arg(QLatin1String(verb), shown(remote), w.connected() ? w.reason() : QStringLiteral("Connection lost"));
}

} // namespace

QString writeError(SftpWorker& w, const QByteArray& remote) {
    return remoteError("write", w, remote);
}

QString readError(SftpWorker& w, const QByteArray& remote) {
    return remoteError("read", w, remote);
}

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

// ---- one request -------------------------------------------------------------------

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
        error = uploadFolder(w, c, r.localPath, remote);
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
    error = downloadFolder(w, c, r.remotePath, local);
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
