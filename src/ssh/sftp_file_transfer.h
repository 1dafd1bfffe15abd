#pragma once
// One file copied in either direction (worker thread only; see sftp_transfer.h and
// native_sftp_client.h for the rules). The file is written under its part name beside
// the target (see "part files" in sftp_transfer.h), continued from a part an earlier
// attempt left for the same source when that part's tail matches the source, given
// the source's modification time and mode and renamed when whole. A copy that ends
// before the size the source had when it started fails; it is never kept short.
// A single large file is handed to the striped copy (sftp_striped_transfer); the
// files of a folder transfer are not, since those already run on several connections.
//
// Modes: an upload gives the remote file the mode of the file it replaces, else the
// local file's; a download gives the local file the remote file's (both masked to
// 0777). Until it is whole, a part can be read by its owner only.

#include "ssh/sftp_transfer.h"

namespace velmor::detail {

struct FileCopy {
    ConflictChoice choice = ConflictChoice::Ask;
    // A target of the same size and time is taken as copied already (Skipped, counted
    // as done).
    bool skipSame = false;
    // A transfer of its own, not one file of a folder: a large file may be copied over
    // several connections, and parts of other versions of the source beside the
    // target are removed.
    bool single = false;
    // Downloads: the file as its folder's listing gave it a moment ago. Its size, time
    // and mode stand in for asking again; since the file may have grown since, reading
    // goes on until the server says the file ends (one more read, sent with the others).
    const RemoteEntry* listed = nullptr;
    // Uploads: the target's folder was just created, so neither the target nor a part
    // of it can be there, and looking for them is skipped.
    bool fresh = false;
};

TransferOutcome downloadFile(SftpWorker& worker, TransferContext& context, const QByteArray& remote,
                             QString local, const FileCopy& how);
TransferOutcome uploadFile(SftpWorker& worker, TransferContext& context, const QString& local,
                           QByteArray remote, const FileCopy& how);

} // namespace velmor::detail
