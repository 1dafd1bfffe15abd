#pragma once
// A folder copied with everything in it, in either direction (worker thread only; see
// sftp_transfer.h). The walk goes one folder at a time on the worker's thread, making
// or listing folders as it goes and queueing each file, so a large tree starts
// copying at once and is never listed whole first. The files are copied one by one
// (sftp_file_transfer) over the worker's own connection and up to kExtraLanes more
// to the same server, since a small file is a few round trips that one connection's
// blocking calls cannot overlap. A target file of the same size and time is taken as
// copied already. While it copies, a count of what it holds runs beside it (see
// BackgroundCount), so that its progress can show a share once that is known.
//
// Nothing is left out without a note in the transfer: links, entries that are neither
// files nor folders, and remote names that cannot be local names (ssh/local_names:
// each name is checked, within its folder, before it touches the disk; an empty name
// is refused there). A remote name that is not UTF-8 is saved under its marked name,
// with a note. The walk goes no deeper than kMaxDepth and takes no listing of more
// than kMaxListing entries: either fails the transfer with the reason.
//
// Folders the transfer makes are its owner's alone while it copies and get their modes
// (the local folder's for an upload, the remote one's for a download, masked to 0777)
// once everything in them is copied; folders that were there keep theirs.

#include "ssh/sftp_transfer.h"

namespace velmor::detail {

// Copies the local folder `local` into the remote folder `remote` (made if missing).
// An error for the user, empty when everything was copied or the copy was stopped.
QString uploadFolder(SftpWorker& worker, TransferContext& context, const QString& local, const QByteArray& remote);
// Copies the remote folder `remote` into the local folder `local` (made if missing,
// then given `mode`).
QString downloadFolder(SftpWorker& worker, TransferContext& context, const QByteArray& remote,
                       const QString& local, quint32 mode);

} // namespace velmor::detail
