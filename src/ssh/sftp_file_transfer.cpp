#include "ssh/sftp_file_transfer.h"

#include "ssh/native_sftp_client.h"
#include "ssh/sftp_striped_transfer.h"
#include "ssh/sftp_worker.h"

#include <QDateTime>
#include <QDir>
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

} // namespace

TransferOutcome downloadFile(SftpWorker& w, TransferContext& c, const QByteArray& remote, QString local,
                             ConflictChoice choice, bool skipSame, const RemoteEntry* listed,
                             bool stripe) {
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

TransferOutcome uploadFile(SftpWorker& w, TransferContext& c, const QString& local, QByteArray remote,
                           ConflictChoice choice, bool skipSame, bool fresh, bool stripe) {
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

} // namespace velmor::detail
