#include "ssh/sftp_transfer.h"

#include "ssh/native_sftp_client.h"
#include "ssh/sftp_file_transfer.h"
#include "ssh/sftp_folder_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <chrono>
#include <cstring>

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
        if (!QFileInfo::exists(candidate) && !PartClaim::claimed(candidate))
            return candidate;
    }
}

QByteArray freeRemoteName(SftpWorker& w, const QByteArray& path) {
    const QByteArray folder = remoteParent(path);
    const QString name = QString::fromUtf8(remoteName(path));
    for (int n = 2; n < 10000; ++n) {
        const QByteArray candidate = joinRemote(folder, keepBothName(name, n).toUtf8());
        Attributes a(sftp_lstat(w.sftp(), candidate.constData()));
        if (!a.raw && !PartClaim::claimed(w, candidate))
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
    if (!progress)
        return;
    TransferProgress p;
    p.done = done;
    p.total = total;
    p.files = files;
    p.totalFiles = totalFiles;
    p.folder = folder;
    p.notes = std::exchange(notes, {});
    progress(std::move(p));
}

bool listRemote(SftpWorker& w, const QByteArray& path, QList<RemoteEntry>& entries, QString& error) {
    entries.clear();
    sftp_dir dir = sftp_opendir(w.sftp(), path.constData());
    if (!dir) {
        error = QStringLiteral("Could not open %1: %2").arg(shown(path), w.reason());
        return false;
    }
    bool tooMany = false;
    while (sftp_attributes a = sftp_readdir(w.sftp(), dir)) {
        Attributes held(a);
        const QByteArray name(a->name);
        if (name == "." || name == "..")
            continue;
        if (entries.size() >= kMaxListing) {
            tooMany = true;
            break;
        }
        entries.append(toRemoteEntry(a, name));
    }
    const bool complete = !tooMany && sftp_dir_eof(dir);
    if (!complete && !tooMany)
        error = QStringLiteral("Could not list %1: %2").arg(shown(path), w.reason());
    sftp_closedir(dir);
    if (tooMany)
        error = QStringLiteral("Could not list %1: it holds more than %2 entries")
                    .arg(shown(path))
                    .arg(kMaxListing);
    if (!complete)
        entries.clear();
    return complete;
}

QFile::Permissions permissionsOf(quint32 mode) {
    QFile::Permissions p;
    if (mode & 0400)
        p |= QFile::ReadOwner | QFile::ReadUser;
    if (mode & 0200)
        p |= QFile::WriteOwner | QFile::WriteUser;
    if (mode & 0100)
        p |= QFile::ExeOwner | QFile::ExeUser;
    if (mode & 040)
        p |= QFile::ReadGroup;
    if (mode & 020)
        p |= QFile::WriteGroup;
    if (mode & 010)
        p |= QFile::ExeGroup;
    if (mode & 04)
        p |= QFile::ReadOther;
    if (mode & 02)
        p |= QFile::WriteOther;
    if (mode & 01)
        p |= QFile::ExeOther;
    return p;
}

quint32 modeOf(QFile::Permissions p) {
    quint32 mode = 0;
    mode |= p.testFlag(QFile::ReadOwner) ? 0400 : 0;
    mode |= p.testFlag(QFile::WriteOwner) ? 0200 : 0;
    mode |= p.testFlag(QFile::ExeOwner) ? 0100 : 0;
    mode |= p.testFlag(QFile::ReadGroup) ? 040 : 0;
    mode |= p.testFlag(QFile::WriteGroup) ? 020 : 0;
    mode |= p.testFlag(QFile::ExeGroup) ? 010 : 0;
    mode |= p.testFlag(QFile::ReadOther) ? 04 : 0;
    mode |= p.testFlag(QFile::WriteOther) ? 02 : 0;
    mode |= p.testFlag(QFile::ExeOther) ? 01 : 0;
    return mode;
}

quint32 localMode(const QFileInfo& info) {
#ifdef Q_OS_WIN
    if (info.isDir())
        return 0755;
    return info.permissions().testFlag(QFile::ExeOwner) ? 0755 : 0644;
#else
    return modeOf(info.permissions()) & 0777;
#endif
}

// ---- part files ----------------------------------------------------------------------

QString partTag(qint64 size, qint64 mtime) {
    // FNV-1a over both numbers, little-endian: the same tag on every platform and run.
    quint32 hash = 2166136261u;
    for (const qint64 value : {size, mtime})
        for (int i = 0; i < 8; ++i) {
            hash ^= quint32((quint64(value) >> (8 * i)) & 0xffu);
            hash *= 16777619u;
        }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

QString partPath(const QString& target, qint64 size, qint64 mtime) {
    return target + QLatin1Char('.') + partTag(size, mtime) + QLatin1String(NativeSftpClient::kPartSuffix);
}

QByteArray partPath(const QByteArray& target, qint64 size, qint64 mtime) {
    return target + '.' + partTag(size, mtime).toLatin1() + NativeSftpClient::kPartSuffix;
}

bool isPartName(const QString& fileName, const QString& targetName) {
    return fileName.size() ==
               targetName.size() + 1 + 8 + qsizetype(std::strlen(NativeSftpClient::kPartSuffix)) &&
           fileName.startsWith(targetName) && isPartName(fileName);
}

bool isPartName(const QString& fileName) {
    // "<target>.<eight lower-case hex digits>.velmor-part", the target not empty.
    const QLatin1String suffix(NativeSftpClient::kPartSuffix);
    const qsizetype tag = fileName.size() - suffix.size() - 8;
    if (tag < 2 || !fileName.endsWith(suffix) || fileName.at(tag - 1) != QLatin1Char('.'))
        return false;
    for (const QChar c : QStringView(fileName).mid(tag, 8))
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

namespace {

std::mutex claimsLock;
QSet<QString>& claims() {
    static QSet<QString> set;
    return set;
}

QString localKey(const QString& path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#ifdef Q_OS_WIN
    return QStringLiteral("file:") + clean.toCaseFolded();
#else
    return QStringLiteral("file:") + clean;
#endif
}

QString remoteKey(const SftpWorker& w, const QByteArray& path) {
    const SshTarget& t = w.settings().config.target;
    return QStringLiteral("sftp:%1@%2:%3:").arg(t.username, t.host).arg(t.port) + QString::fromUtf8(path);
}

bool isClaimed(const QString& key) {
    std::lock_guard lock(claimsLock);
    return claims().contains(key);
}

} // namespace

PartClaim::PartClaim(const QString& localPath) {
    claim(localKey(localPath));
}

PartClaim::PartClaim(const SftpWorker& w, const QByteArray& remotePath) {
    claim(remoteKey(w, remotePath));
}

void PartClaim::claim(QString key) {
    std::lock_guard lock(claimsLock);
    if (claims().contains(key))
        return;
    claims().insert(key);
    _key = std::move(key);
    _held = true;
}

PartClaim::~PartClaim() {
    if (!_held)
        return;
    std::lock_guard lock(claimsLock);
    claims().remove(_key);
}

bool PartClaim::claimed(const QString& localPath) {
    return isClaimed(localKey(localPath));
}

bool PartClaim::claimed(const SftpWorker& w, const QByteArray& remotePath) {
    return isClaimed(remoteKey(w, remotePath));
}

// ---- entries -------------------------------------------------------------------------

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
            FileCopy how;
            how.choice = r.onConflict;
            how.single = true;
            TransferOutcome o = uploadFile(w, c, r.localPath, r.remotePath, how);
            c.report(true);
            return o;
        }
        c.folder = true;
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
        FileCopy how;
        how.choice = r.onConflict;
        how.single = true;
        TransferOutcome o = downloadFile(w, c, r.remotePath, r.localPath, how);
        c.report(true);
        return o;
    }
    c.folder = true;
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
    error = downloadFolder(w, c, r.remotePath, local, source.permissions);
    c.report(true);
    if (!error.isEmpty())
        return failed(error);
    return c.stopped() ? stoppedOutcome(c) : outcome;
}

void removePart(SftpWorker& w, TransferRequest::Direction direction, const QString& part) {
    if (part.isEmpty())
        return;
    if (direction == TransferRequest::Direction::Download) {
        QFile::remove(part);
        return;
    }
    QString error;
    if (w.ensureConnected(error))
        sftp_unlink(w.sftp(), part.toUtf8().constData());
}

} // namespace velmor::detail
