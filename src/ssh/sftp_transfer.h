#pragma once
// The copying itself, run inside a job of an SftpWorker (worker thread only). Not
// part of the public interface of the layer; see native_sftp_client.h for the rules
// (part files, resume, kept modification times, folders).

#include "ssh/sftp_client.h"

#include <atomic>
#include <libssh/sftp.h>
#include <functional>
#include <memory>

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

} // namespace velmor::detail
