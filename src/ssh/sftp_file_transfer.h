#pragma once
// One file copied in either direction (worker thread only; see sftp_transfer.h and
// native_sftp_client.h for the rules). The file is written under its part name beside
// the target, continued from a part left by an earlier attempt when that part's tail
// matches the source, given the source's modification time and renamed when whole.
// A single large file is handed to the striped copy (sftp_striped_transfer); the
// files of a folder transfer are not, since those already run on several connections.

#include "ssh/sftp_transfer.h"

namespace velmor::detail {

// `skipSame`: a target of the same size and time is taken as copied already (Skipped,
// counted as done). `listed`: the file as its folder's listing gave it a moment ago.
// Its size and time stand in for asking again; since the file may have grown since,
// reading goes on until the server says the file ends (one more read, sent with the
// others). `stripe`: a large file may be copied over several connections.
TransferOutcome downloadFile(SftpWorker& worker, TransferContext& context, const QByteArray& remote, QString local,
                             ConflictChoice choice, bool skipSame, const RemoteEntry* listed = nullptr,
                             bool stripe = false);

// `fresh`: the target's folder was just created, so neither the target nor a part of
// it can be there, and looking for them is skipped.
TransferOutcome uploadFile(SftpWorker& worker, TransferContext& context, const QString& local, QByteArray remote,
                           ConflictChoice choice, bool skipSame, bool fresh = false, bool stripe = false);

} // namespace velmor::detail
