#pragma once
// The file side of a host: browsing and changing its files over SFTP, and a queue of
// transfers in both directions. The file browser works only through this interface,
// so tests can put a scripted one in its place; createSftpClient() makes the real one
// (over libssh, see native_sftp_client.h).
//
// Paths and names are the server's raw bytes (QByteArray): a name that is not UTF-8
// is shown with replacement characters but every operation sends the bytes as they
// came. Remote paths are absolute, "/" separated.
//
// Threading: the object lives on the UI thread and every method is called there;
// tasks complete and signals are emitted there. The network work runs elsewhere.
// Failures are never raised: each reply carries an `error` text (empty on success)
// that holds the server's reason where it gave one.

#include "ssh/ssh_session.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

namespace velmor {

struct RemoteEntry {
    enum class Kind { File, Folder, Symlink, Other };
    QByteArray name; // raw bytes as the server sent them
    Kind kind = Kind::File;
    // For a symlink: what it points to (Other when the target is missing).
    Kind targetKind = Kind::Other;
    quint64 size = 0;
    qint64 modified = 0;      // seconds since the epoch, UTC
    quint32 permissions = 0;  // the mode bits (type bits included as the server sent them)
    QString owner;            // name when the server gave one, else the number
    QString group;

    // The name for display: UTF-8, invalid sequences as U+FFFD.
    QString displayName() const { return QString::fromUtf8(name); }
    bool hidden() const { return name.startsWith('.'); }
    // A folder, or a symlink to one: opening it browses into it.
    bool opensAsFolder() const {
        return kind == Kind::Folder || (kind == Kind::Symlink && targetKind == Kind::Folder);
    }
};

// "rwxr-xr-x" style text of the permission bits, with the type letter first.
QString permissionText(const RemoteEntry& entry);
// "1.5 MB" style size text (1000-based units, one decimal from kB on).
QString sizeText(quint64 bytes);
// A remote path joined with a name (raw bytes).
QByteArray joinRemote(const QByteArray& folder, const QByteArray& name);
// The parent of a remote path ("/" stays "/").
QByteArray remoteParent(const QByteArray& path);
// The last name of a remote path.
QByteArray remoteName(const QByteArray& path);

struct SftpReply {
    QString error; // empty: it worked
    bool ok() const { return error.isEmpty(); }
};

struct SftpListing : SftpReply {
    QByteArray path; // the folder listed, as asked
    QList<RemoteEntry> entries; // without "." and ".."
};

struct SftpStatReply : SftpReply {
    RemoteEntry entry;
    bool exists = false; // false with no error: there is nothing at the path
};

struct SftpPathReply : SftpReply {
    QByteArray path;
};

struct SftpCountReply : SftpReply {
    qint64 count = 0; // entries counted or removed (files, links and folders)
};

// What happens when a transfer's target already exists.
enum class ConflictChoice { Ask, Overwrite, Skip, KeepBoth };

struct TransferRequest {
    enum class Direction { Upload, Download };
    Direction direction = Direction::Download;
    QString localPath;   // a file or folder on this machine
    QByteArray remotePath;
    ConflictChoice onConflict = ConflictChoice::Ask;
};

// An entry of a folder transfer that was left out, or saved under another name.
struct TransferNote {
    QString entry;       // its path below the transfer's folder, as it can be shown
    QString text;        // why it was left out, or the name it was saved under
    bool skipped = true; // false: copied, under another name
};

struct TransferState {
    enum class Status { Queued, Running, Conflict, Done, Skipped, Failed, Cancelled };
    // Notes kept per transfer; those beyond are counted only.
    static constexpr int kMaxNotes = 1000;
    quint64 id = 0;
    TransferRequest request;
    Status status = Status::Queued;
    bool folder = false;
    qint64 totalBytes = -1; // -1: not known yet (a folder still being counted)
    qint64 doneBytes = 0;
    qint64 filesDone = 0;
    qint64 totalFiles = -1; // a folder's files in all; -1 while not known
    double bytesPerSecond = 0;
    QString error; // the reason of a failure
    // Where the finished transfer was written (differs from the request for "keep both").
    QString finalTarget;
    // Entries left out or renamed (the first kMaxNotes), and how many of each in all.
    QList<TransferNote> notes;
    qint64 skippedEntries = 0;
    qint64 renamedEntries = 0;

    bool finished() const {
        return status == Status::Done || status == Status::Skipped || status == Status::Failed ||
               status == Status::Cancelled;
    }
    // Seconds left at the current speed; -1 when unknown.
    qint64 secondsLeft() const {
        if (bytesPerSecond <= 0 || totalBytes < 0)
            return -1;
        return qint64(double(totalBytes - doneBytes) / bytesPerSecond);
    }
};

class SftpClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SftpClient() override = default;

    // Signs in as the terminal does (host key checked before authentication) and opens
    // the SFTP subsystem. Completes with the user-facing failure, if any. A connection
    // lost later is opened again by the next call that needs it.
    virtual QCoro::Task<SftpReply> connect(SshBackendConfig config) = 0;
    // The user's home folder on the server (the canonical form of ".").
    virtual QCoro::Task<SftpPathReply> home() = 0;
    // The canonical form of a path (symlinks resolved, "." and ".." taken out).
    virtual QCoro::Task<SftpPathReply> canonical(QByteArray path) = 0;
    virtual QCoro::Task<SftpListing> list(QByteArray path) = 0;
    // lstat: a symlink is described as a link (with its target's kind).
    virtual QCoro::Task<SftpStatReply> stat(QByteArray path) = 0;
    virtual QCoro::Task<SftpReply> makeFolder(QByteArray path) = 0;
    virtual QCoro::Task<SftpReply> rename(QByteArray from, QByteArray to) = 0;
    // A file or link, or a folder with everything below it; the count says how many
    // entries went (links are removed, never followed).
    virtual QCoro::Task<SftpCountReply> remove(QByteArray path) = 0;
    // Entries a remove() of `path` would take, itself included.
    virtual QCoro::Task<SftpCountReply> count(QByteArray path) = 0;
    virtual QCoro::Task<SftpReply> setPermissions(QByteArray path, quint32 mode) = 0;
    virtual QCoro::Task<SftpReply> makeSymlink(QByteArray target, QByteArray link) = 0;
    // Ends the connection and every transfer. Transfers that have not finished are
    // cancelled and their temporary files removed when `removePartial` holds (with
    // those failed ones kept for a retry), else kept for a later resume. Safe more
    // than once.
    virtual QCoro::Task<void> close(bool removePartial) = 0;

    // ---- Transfers ----
    // Queues a transfer; it starts when one of the few transfer slots is free.
    virtual quint64 enqueue(TransferRequest request) = 0;
    // Stops a transfer and removes its temporary file.
    virtual void cancel(quint64 id) = 0;
    // Queues a failed or cancelled transfer again; it resumes where its temporary file
    // ends.
    virtual void retry(quint64 id) = 0;
    // Answers a transfer in the Conflict state.
    virtual void resolve(quint64 id, ConflictChoice choice) = 0;
    virtual QList<TransferState> transfers() const = 0;
    // Drops finished transfers from the list (a failed one's temporary file with it).
    virtual void clearFinished() = 0;
    // Drops one finished transfer from the list; nothing when it has not finished.
    virtual void clear(quint64 id) = 0;
    bool hasActiveTransfers() const {
        for (const TransferState& t : transfers())
            if (!t.finished())
                return true;
        return false;
    }

signals:
    // A transfer was added, changed (status or progress; progress at most a few
    // times per second) or dropped from the list (it is no longer in transfers()).
    void transferChanged(quint64 id);
};

// The name a finished transfer gets with "keep both": "name (2).ext", "name (3).ext"...
// `n` >= 2.
QString keepBothName(const QString& name, int n);

} // namespace velmor
