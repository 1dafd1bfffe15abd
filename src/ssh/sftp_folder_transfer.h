#pragma once
// A folder copied with everything in it, in either direction (worker thread only; see
// sftp_transfer.h). The walk goes one folder at a time on the worker's thread, making
// or listing folders as it goes and queueing each file, so a large tree starts
// copying at once and is never listed whole first. The files are copied one by one
// (sftp_file_transfer) over the worker's own connection and up to kExtraLanes more
// to the same server, since a small file is a few round trips that one connection's
// blocking calls cannot overlap. A target file of the same size and time is taken as
// copied already. Symlinked local folders are not followed; remote names that cannot
// be local names are left out.

#include "ssh/sftp_transfer.h"

namespace velmor::detail {

// Copies the local folder `local` into the remote folder `remote` (made if missing).
// An error for the user, empty when everything was copied or the copy was stopped.
QString uploadFolder(SftpWorker& worker, TransferContext& context, const QString& local, const QByteArray& remote);
// Copies the remote folder `remote` into the local folder `local` (made if missing).
QString downloadFolder(SftpWorker& worker, TransferContext& context, const QByteArray& remote, const QString& local);

} // namespace velmor::detail
