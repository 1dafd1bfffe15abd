#pragma once
// One large file copied over several connections at once (worker thread only; see
// sftp_transfer.h). One connection leaves both ends idle half the time, waiting for
// each other (most of all for writes, which go one at a time); several keep them
// busy. The file is cut into chunks aligned to multiples of kStripeChunk, which the
// worker's own connection and up to kStripeLanes - 1 more (opened for this file with
// the worker's settings, host key checked as ever) take in turn.
//
// A stopped striped copy can leave gaps in its part: continuableLength() says how
// much of a part may be trusted and continued.

#include "ssh/sftp_transfer.h"

namespace velmor::detail {

constexpr int kStripeLanes = 4;
constexpr qint64 kStripeChunk = 4 * 1024 * 1024;
// No chunk is taken this many chunks or more past the first one still being copied,
// which bounds where a stopped copy can have left gaps (see continuableLength).
constexpr qint64 kStripeWindow = 6;
// Files with at least this much left to copy are striped.
constexpr qint64 kStripeMin = 64 * 1024 * 1024;

// Where a part of `partSize` bytes of a file of `size` bytes may be continued.
qint64 continuableLength(qint64 partSize, qint64 size);

// Uploads [from, size) of `local` into the remote `part`, which exists. An error for
// the user, empty when the range was copied or the copy was stopped.
QString uploadStriped(SftpWorker& worker, TransferContext& context, const QString& local, const QByteArray& remote,
                      const QByteArray& part, qint64 from, qint64 size);
// Downloads [from, size) of `remote` into the local `part`, which exists.
QString downloadStriped(SftpWorker& worker, TransferContext& context, const QByteArray& remote, const QString& part,
                        qint64 from, qint64 size);

} // namespace velmor::detail
