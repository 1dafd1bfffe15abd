#include "ssh/sftp_file_transfer.h"

#include "ssh/native_sftp_client.h"
#include "ssh/sftp_striped_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <deque>
#include <fcntl.h>
#include <vector>

namespace velmor::detail {

namespace {

using Status = TransferState::Status;

// The tail of a part that must match the source before it is continued.
constexpr qint64 kResumeCheck = 64 * 1024;

// "Could not write <target>: another transfer is writing it", for a part or target
// that another running transfer holds.
QString busy(const QString& target) {
    return QStringLiteral("Could not write %1: another transfer is writing it").arg(target);
}

// Removes the parts of other versions of the source beside `target` that no running
// transfer holds.
void removeOtherParts(const QString& target, const QString& keep) {
    const QFileInfo info(target);
    const QString kept = QFileInfo(keep).fileName();
    QDirIterator it(info.absolutePath(), QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isPartName(it.fileName(), info.fileName()) && it.fileName() != kept && !PartClaim::claimed(path))
            QFile::remove(path);
    }
}

// The same beside a remote target (one listing of its folder; a folder that cannot be
// listed is left as it is).
void removeOtherParts(SftpWorker& w, const QByteArray& target, const QByteArray& keep) {
    const QByteArray folder = remoteParent(target);
    const QString name = QString::fromUtf8(remoteName(target));
    QList<RemoteEntry> entries;
    QString ignored;
    if (!listRemote(w, folder, entries, ignored))
        return;
    for (const RemoteEntry& e : entries) {
        const QByteArray path = joinRemote(folder, e.name);
        if (e.kind == RemoteEntry::Kind::File && isPartName(QString::fromUtf8(e.name), name) &&
            e.name != remoteName(keep) && !PartClaim::claimed(w, path))
            sftp_unlink(w.sftp(), path.constData());
    }
}

// After the last byte (or a stop): the part gets the source's time and mode and its
// real name.
TransferOutcome finishDownload(TransferContext& c, QFile& out, const QString& part, const QString& local,
                               qint64 mtime, quint32 mode, TransferOutcome outcome) {
    if (c.stopped()) {
        out.close();
        if (c.control->load() == kCancel)
            QFile::remove(part);
        return stoppedOutcome(c);
    }
    if (!out.flush())
        return failed(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString()));
    out.setFileTime(QDateTime::fromSecsSinceEpoch(mtime, QTimeZone::utc()), QFileDevice::FileModificationTime);
    if (kLocalModes && !out.setPermissions(permissionsOf(mode)))
        return failed(QStringLiteral("Could not set the permissions of %1: %2")
                          .arg(QDir::toNativeSeparators(part), out.errorString()));
    out.close();
    if (QFileInfo::exists(local) && !QFile::remove(local))
        return failed(QStringLiteral("Could not replace %1").arg(QDir::toNativeSeparators(local)));
    if (!QFile::rename(part, local))
        return failed(QStringLiteral("Could not rename %1").arg(QDir::toNativeSeparators(part)));
    ++c.files;
    c.report(true);
    return outcome;
}

// The mode a server's attributes give, or that of a new file when they give none.
quint32 modeOrDefault(quint32 permissions) {
    return permissions == 0 ? 0644 : permissions & 0777;
}

} // namespace

TransferOutcome downloadFile(SftpWorker& w, TransferContext& c, const QByteArray& remote, QString local,
                             const FileCopy& how) {
    const RemoteEntry* listed = how.listed;
    TransferOutcome outcome;
    RemoteFile in(sftp_open(w.sftp(), remote.constData(), O_RDONLY, 0));
    if (!in.raw)
        return failed(QStringLiteral("Could not read %1: %2").arg(shown(remote), w.reason()));
    qint64 size = 0;
    qint64 mtime = 0;
    quint32 mode = 0;
    if (listed) {
        size = qint64(listed->size);
        mtime = listed->modified;
        mode = modeOrDefault(listed->permissions);
    } else {
        Attributes attributes(sftp_fstat(in.raw));
        if (!attributes.raw)
            return failed(QStringLiteral("Could not read %1: %2").arg(shown(remote), w.reason()));
        size = qint64(attributes.raw->size);
        mtime = mtimeOf(attributes.raw);
        mode = modeOrDefault(
            (attributes.raw->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? attributes.raw->permissions : 0);
    }

    const QFileInfo existing(local);
    if (how.skipSame && existing.isFile() && existing.size() == size &&
        existing.lastModified().toSecsSinceEpoch() == mtime) {
        c.done += size;
        ++c.files;
        outcome.status = Status::Skipped;
        return outcome;
    }
    if (!settleConflict(
            how.choice, [&] { return existing.exists(); },
            [&] {
                local = freeLocalName(local);
                outcome.localTarget = local;
            },
            outcome))
        return outcome;

    const QString part = partPath(local, size, mtime);
    // Neither the part nor the target is touched while another transfer holds either.
    const PartClaim partClaim(part);
    const PartClaim targetClaim(local);
    if (!partClaim.held() || !targetClaim.held())
        return failed(busy(QDir::toNativeSeparators(local)));
    outcome.part = part;
    if (how.single)
        removeOtherParts(local, part);
    QFile out(part);
    const bool resuming = QFileInfo::exists(part);
    const bool opened = resuming ? out.open(QIODevice::ReadWrite)
                        : kLocalModes
                            ? out.open(QIODevice::ReadWrite | QIODevice::NewOnly, permissionsOf(0600))
                            : out.open(QIODevice::ReadWrite | QIODevice::NewOnly);
    if (!opened)
        return failed(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(part), out.errorString()));
    qint64 offset = out.size();
    if (offset > size)
        offset = 0;
    offset = continuableLength(offset, size);
    if (offset > 0) {
        // Continue only where the part's tail is the source's.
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
    if (how.single && !listed && size - offset >= kStripeMin) {
        error = downloadStriped(w, c, remote, part, offset, size);
        in.close();
        if (!error.isEmpty())
            return failed(error);
        return finishDownload(c, out, part, local, mtime, mode, outcome);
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
    qint64 received = offset;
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
            eof = true; // the file ends here, maybe short of its size (checked below)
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
            if (got < qint64(request.length))
                eof = true;
        }
        // Data past the listed size: the file grew, and is read on to its end.
        if (listed && got > 0 && request.at + quint64(got) > quint64(size) && next >= end)
            end = next + quint64(kReadBlock) * kReadsInFlight;
        // Only bytes that follow on from the last ones count; after the end no more do.
        if (got > 0 && qint64(request.at) == received) {
            if (out.write(buffer.data(), got) != got) {
                error = QStringLiteral("Could not write %1: %2")
                            .arg(QDir::toNativeSeparators(part), out.errorString());
                break;
            }
            received += got;
            c.done += got;
            c.report();
        }
    }
    // Answers still on their way are taken in, so none is left queued in the library.
    if (w.connected())
        while (!inFlight.empty()) {
            sftp_async_read(in.raw, buffer.data(), inFlight.front().length, uint32_t(inFlight.front().id));
            inFlight.pop_front();
        }
    in.close();
    if (error.isEmpty() && !c.stopped() && received < size)
        error = QStringLiteral("Could not read %1: it changed while it was copied").arg(shown(remote));
    if (!error.isEmpty()) {
        if (!w.connected())
            error = QStringLiteral("Connection lost");
        if (!error.startsWith(QLatin1String("Could not")))
            error = QStringLiteral("Could not read %1: %2").arg(shown(remote), error);
        return failed(error);
    }
    return finishDownload(c, out, part, local, mtime, mode, outcome);
}

TransferOutcome uploadFile(SftpWorker& w, TransferContext& c, const QString& local, QByteArray remote,
                           const FileCopy& how) {
    const bool fresh = how.fresh;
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
    if (how.skipSame && exists && existing.kind == RemoteEntry::Kind::File && qint64(existing.size) == size &&
        existing.modified == mtime) {
        c.done += size;
        ++c.files;
        outcome.status = Status::Skipped;
        return outcome;
    }
    bool renamed = false;
    if (!settleConflict(
            how.choice, [&] { return exists; },
            [&] {
                remote = freeRemoteName(w, remote);
                outcome.remoteTarget = remote;
                renamed = true;
            },
            outcome))
        return outcome;
    const bool replacing = exists && !renamed;
    // A file that is replaced keeps its mode; a new one takes the local file's.
    const quint32 mode = replacing && existing.kind == RemoteEntry::Kind::File
                             ? modeOrDefault(existing.permissions)
                             : localMode(info);

    const QByteArray part = partPath(remote, size, mtime);
    const PartClaim partClaim(w, part);
    const PartClaim targetClaim(w, remote);
    if (!partClaim.held() || !targetClaim.held())
        return failed(busy(shown(remote)));
    outcome.part = QString::fromUtf8(part);
    if (how.single)
        removeOtherParts(w, remote, part);
    // A part is created exclusively, readable by its owner only until it is whole; one
    // that is there already was left for this same source.
    RemoteFile out(fresh ? nullptr : sftp_open(w.sftp(), part.constData(), O_RDWR, 0));
    if (!out.raw && !fresh && sftp_get_error(w.sftp()) != SSH_FX_NO_SUCH_FILE)
        return failed(QStringLiteral("Could not write %1: %2").arg(shown(part), w.reason()));
    const bool resuming = out.raw != nullptr;
    if (!resuming)
        out.raw = sftp_open(w.sftp(), part.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out.raw)
        return failed(QStringLiteral("Could not write %1: %2").arg(shown(part), w.reason()));
    qint64 offset = 0;
    if (resuming) {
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
        out.raw = sftp_open(w.sftp(), part.constData(), O_RDWR | O_TRUNC, 0);
        if (!out.raw)
            return failed(QStringLiteral("Could not write %1: %2").arg(shown(part), w.reason()));
    }
    if (sftp_seek64(out.raw, quint64(offset)) != 0 || !in.seek(offset))
        return failed(QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(local), in.errorString()));
    c.done += offset;
    c.report();

    QString error;
    qint64 sent = offset;
    const bool striped = how.single && size - offset >= kStripeMin;
    if (striped) {
        error = uploadStriped(w, c, local, remote, part, offset, size);
        sent = size;
    }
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
        sent += n;
        c.done += n;
        c.report();
    }
    if (error.isEmpty() && !c.stopped() && sent < size)
        error = QStringLiteral("Could not read %1: it changed while it was copied")
                    .arg(QDir::toNativeSeparators(local));
    if (!error.isEmpty())
        return failed(error);
    out.close();
    if (c.stopped()) {
        if (c.control->load() == kCancel)
            sftp_unlink(w.sftp(), part.constData());
        return stoppedOutcome(c);
    }
    sftp_attributes_struct attributes{};
    attributes.flags = SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_PERMISSIONS;
    attributes.permissions = mode;
    attributes.atime = uint32_t(mtime);
    attributes.mtime = uint32_t(mtime);
    attributes.atime64 = quint64(mtime);
    attributes.mtime64 = quint64(mtime);
    if (sftp_setstat(w.sftp(), part.constData(), &attributes) != 0)
        return failed(QStringLiteral("Could not set the time of %1: %2").arg(shown(remote), w.reason()));
    // The protocol's rename does not replace a file; the old one goes first.
    if (replacing)
        sftp_unlink(w.sftp(), remote.constData());
    if (sftp_rename(w.sftp(), part.constData(), remote.constData()) != 0)
        return failed(QStringLiteral("Could not rename %1: %2").arg(shown(part), w.reason()));
    ++c.files;
    c.report(true);
    return outcome;
}

} // namespace velmor::detail
