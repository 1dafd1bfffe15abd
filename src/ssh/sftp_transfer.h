#pragma once
// The copying itself, run inside a job of an SftpWorker (worker thread only). Not
// part of the public interface of the layer; see native_sftp_client.h for the rules
// (part files, resume, kept modification times, folders).
//
// runTransfer() takes a request apart: a single file goes to sftp_file_transfer (which
// hands a large one to sftp_striped_transfer), a folder to sftp_folder_transfer. This
// header also holds what the three share: the outcome of a copy, its counts and
// reports, the conflict rule, the libssh handles and the wording of failures.

#include "ssh/sftp_client.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <libssh/sftp.h>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor::detail {

class SftpWorker;

// Values of TransferControl: what the owner asks of a running transfer.
enum TransferSignal : int { kRun = 0, kCancel = 1 /* stop, remove the part */, kStop = 2 /* stop, keep it */ };

struct TransferOutcome {
    TransferState::Status status = TransferState::Status::Done;
    QString error;
    // Where the transfer was (or would be) written, when it differs from the request.
    QString localTarget;
    QByteArray remoteTarget;
    // The part file a single file left behind (local path, or the remote path as
    // UTF-8), for removing it once the transfer is given up. Empty for folders, whose
    // parts are named by the files in them.
    QString part;
};

// What a report tells the owner of a transfer.
struct TransferProgress {
    qint64 done = 0;
    qint64 total = -1; // bytes in all; -1 while not known
    qint64 files = 0;
    qint64 totalFiles = -1;
    bool folder = false;
    QList<TransferNote> notes; // added since the last report
};

struct TransferContext {
    std::shared_ptr<std::atomic<int>> control;
    // Called at most every 100 ms and once at the end.
    std::function<void(TransferProgress)> progress;
    qint64 done = 0;
    qint64 total = -1;
    qint64 files = 0;
    qint64 totalFiles = -1;
    bool folder = false;
    QList<TransferNote> notes; // not reported yet
    qint64 lastReport = 0;     // milliseconds on a steady clock
    void report(bool force = false);
    bool stopped() const { return control->load() != kRun; }
};

TransferOutcome runTransfer(SftpWorker& worker, TransferContext& context, const TransferRequest& request);

// Removes the part file `part` a failed transfer left (remote for uploads, local for
// downloads). Worker thread.
void removePart(SftpWorker& worker, TransferRequest::Direction direction, const QString& part);

// lstat of a remote path as a RemoteEntry; false when there is nothing (or on error,
// with `error` set).
bool remoteStat(SftpWorker& worker, const QByteArray& path, RemoteEntry& entry, QString& error, bool follow = false);
RemoteEntry toRemoteEntry(sftp_attributes_struct* attributes, const QByteArray& name);

// ---- shared by the kinds of transfer -------------------------------------------------

// Reads go out as this many requests of this size before the first answer is taken.
constexpr uint32_t kReadBlock = 64 * 1024;
constexpr int kReadsInFlight = 32;
// One write request per block, as large as the server takes: OpenSSH's accepts
// messages of up to 256 KiB, headers included. Each write waits for its answer (the
// library has no asynchronous write), so fewer, larger requests are faster.
constexpr qint64 kWriteBlock = 240 * 1024;

// A walk holds a server to these: entries in one folder's listing, and folders below
// the one the walk starts in.
constexpr qsizetype kMaxListing = 250000;
constexpr int kMaxDepth = 256;

// Lists a remote folder without "." and "..", at most kMaxListing entries. False with
// a user-facing `error` when it cannot be listed whole.
bool listRemote(SftpWorker& worker, const QByteArray& path, QList<RemoteEntry>& entries, QString& error);

// The mode bits as Qt's permission flags, and back (owner bits are also the user's).
QFile::Permissions permissionsOf(quint32 mode);
quint32 modeOf(QFile::Permissions permissions);
// The mode a transfer gives what it creates from a local file or folder: its own
// (masked to 0777). Windows has none: 0644 for files (0755 when Qt takes the file for
// a program), 0755 for folders.
quint32 localMode(const QFileInfo& info);
// Whether modes are given to local files at all (not on Windows, which has no POSIX
// modes: downloads keep what the system gives a new file there).
constexpr bool kLocalModes =
#ifdef Q_OS_WIN
    false;
#else
    true;
#endif

// Owns libssh's attributes of a file.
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

// Owns an open remote file.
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

// A remote path for a message.
QString shown(const QByteArray& remote);
TransferOutcome failed(const QString& text);
// The outcome of a transfer its owner stopped: Cancelled, or Failed ("Stopped") when
// the part is kept.
TransferOutcome stoppedOutcome(const TransferContext& context);
qint64 mtimeOf(const sftp_attributes_struct* attributes);
// "Could not read <remote>: " and the connection's reason, or that it was lost.
QString readError(SftpWorker& worker, const QByteArray& remote);
QString writeError(SftpWorker& worker, const QByteArray& remote);

// The first "name (n).ext" beside `path` that is free, its part name included.
QString freeLocalName(const QString& path);
QByteArray freeRemoteName(SftpWorker& worker, const QByteArray& path);

// Reads exactly `length` bytes at `offset` (fewer only at the end of the file).
bool readRemoteAt(sftp_file file, quint64 offset, char* into, qint64 length, qint64& got);

// The conflict rule for one target. Returns true to go on (with `target` possibly
// renamed), false with `outcome` set to stop.
template <typename Exists, typename Rename>
bool settleConflict(ConflictChoice choice, Exists exists, Rename rename, TransferOutcome& outcome) {
    if (!exists())
        return true;
    switch (choice) {
    case ConflictChoice::Ask:
        outcome.status = TransferState::Status::Conflict;
        return false;
    case ConflictChoice::Skip:
        outcome.status = TransferState::Status::Skipped;
        return false;
    case ConflictChoice::KeepBoth:
        rename();
        return true;
    case ConflictChoice::Overwrite:
        return true;
    }
    return true;
}

// ---- part files --------------------------------------------------------------------
//
// A file is written under a part name beside its target and renamed when whole:
// "<target>.<tag>.velmor-part", the tag being eight hex digits made from the source's
// size and modification time (the remote file's for a download, the local file's for
// an upload). A part is continued only under the same tag, so a part of another
// version of the source is never continued; a new part is created exclusively.
// Running transfers claim their parts (and the targets they replace) for the
// process, so two transfers never share a part, nor does one replace a file that is
// another's part.

QString partTag(qint64 size, qint64 mtime);
QString partPath(const QString& target, qint64 size, qint64 mtime);
QByteArray partPath(const QByteArray& target, qint64 size, qint64 mtime);
// Whether `fileName` is the name of a part of `targetName` (with any tag).
bool isPartName(const QString& fileName, const QString& targetName);
// Whether `fileName` is the name of a part of any target. A folder transfer leaves
// such files out: they are what a stopped transfer left, never whole files.
bool isPartName(const QString& fileName);

// A claim on a local path, or on a remote one of the worker's server, for as long as
// the object lives. held() is false when another running transfer holds it.
class PartClaim {
public:
    explicit PartClaim(const QString& localPath);
    PartClaim(const SftpWorker& worker, const QByteArray& remotePath);
    ~PartClaim();
    PartClaim(const PartClaim&) = delete;
    PartClaim& operator=(const PartClaim&) = delete;
    bool held() const { return _held; }
    // Whether a running transfer holds a claim on the path.
    static bool claimed(const QString& localPath);
    static bool claimed(const SftpWorker& worker, const QByteArray& remotePath);

private:
    void claim(QString key);
    QString _key;
    bool _held = false;
};

// Waits (lock held) until no helper connection's job runs. The owner cuts only the
// worker's own connection (a server that stopped answering); the helpers are cut
// with it.
void awaitHelpers(std::unique_lock<std::mutex>& lock, std::condition_variable& idle, const int& running,
                  const SftpWorker& worker, const std::vector<std::unique_ptr<SftpWorker>>& helpers);

} // namespace velmor::detail
