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
};

struct TransferContext {
    std::shared_ptr<std::atomic<int>> control;
    // Called at most every 100 ms and once at the end with bytes done, bytes in all
    // (-1 while unknown) and files done.
    std::function<void(qint64, qint64, qint64)> progress;
    qint64 done = 0;
    qint64 total = -1;
    qint64 files = 0;
    qint64 lastReport = 0; // milliseconds on a steady clock
    void report(bool force = false);
    bool stopped() const { return control->load() != kRun; }
};

TransferOutcome runTransfer(SftpWorker& worker, TransferContext& context, const TransferRequest& request);

// Removes the part file a failed transfer left (remote for uploads, local for
// downloads). Worker thread.
void removePart(SftpWorker& worker, const TransferRequest& request);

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

// Waits (lock held) until no helper connection's job runs. The owner cuts only the
// worker's own connection (a server that stopped answering); the helpers are cut
// with it.
void awaitHelpers(std::unique_lock<std::mutex>& lock, std::condition_variable& idle, const int& running,
                  const SftpWorker& worker, const std::vector<std::unique_ptr<SftpWorker>>& helpers);

} // namespace velmor::detail
