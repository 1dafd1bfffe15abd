#pragma once
// The SFTP client over libssh's SFTP API.
//
// Threads: the object lives on the UI thread. Browsing runs on one worker thread with
// its own SSH connection (detail::SftpWorker); transfers run on up to kTransferSlots
// further workers, each with its own connection, opened when a transfer first needs
// it. A worker runs its jobs one after another in blocking libssh calls and hands
// each result back as a QFuture that completes on the UI thread; a connection lost
// under a transfer slot is opened again for that slot's next transfer.
//
// Sign-in is the terminal's (detail::SshConnection::establish): host key checked
// against the known-hosts store before authentication, then the "sftp" subsystem.
//
// Transfers: downloads stream with several read requests in flight; uploads write
// large blocks. Each file is written under a part name beside its target
// ("<name>.<tag>.velmor-part", the tag made from the source's size and modification
// time; see partPath()) and renamed when complete, after its modification time and
// mode have been set; a part of the same source found at the start is continued from
// its end once its last block matches the source, else started afresh. Offsets are
// 64-bit throughout. Folders are walked one folder at a time as they are copied,
// never listed whole first, while a count of their contents runs beside the copy.
// Entries of a folder that are left out or renamed are noted in the transfer's
// state. Cancelling removes the part; a failure keeps it for retry(), until the
// transfer is cancelled or cleared.
//
// Owns its workers; destroying the client cuts every connection and waits for the
// workers to end (a blocking call returns as soon as its socket is shut down).

#include "ssh/sftp_client.h"

#include <QElapsedTimer>
#include <atomic>
#include <memory>
#include <vector>

namespace velmor {

class KnownHosts;

namespace detail {
class SftpWorker;
struct TransferOutcome;
struct TransferProgress;
} // namespace detail

class NativeSftpClient final : public SftpClient {
    Q_OBJECT
public:
    static constexpr int kTransferSlots = 3;
    static constexpr const char* kPartSuffix = ".velmor-part";

    struct Options {
        std::shared_ptr<KnownHosts> knownHosts; // the app folder's file when none is given
        int transferSlots = kTransferSlots;
        long timeoutSeconds = 30; // the longest a single network wait may take
    };

    explicit NativeSftpClient(QObject* parent = nullptr);
    explicit NativeSftpClient(Options options, QObject* parent = nullptr);
    ~NativeSftpClient() override;

    QCoro::Task<SftpReply> connect(SshBackendConfig config) override;
    QCoro::Task<SftpPathReply> home() override;
    QCoro::Task<SftpPathReply> canonical(QByteArray path) override;
    QCoro::Task<SftpListing> list(QByteArray path) override;
    QCoro::Task<SftpStatReply> stat(QByteArray path) override;
    QCoro::Task<SftpReply> makeFolder(QByteArray path) override;
    QCoro::Task<SftpReply> rename(QByteArray from, QByteArray to) override;
    QCoro::Task<SftpCountReply> remove(QByteArray path) override;
    QCoro::Task<SftpCountReply> count(QByteArray path) override;
    QCoro::Task<SftpReply> setPermissions(QByteArray path, quint32 mode) override;
    QCoro::Task<SftpReply> makeSymlink(QByteArray target, QByteArray link) override;
    QCoro::Task<void> close(bool removePartial) override;

    quint64 enqueue(TransferRequest request) override;
    void cancel(quint64 id) override;
    void retry(quint64 id) override;
    void resolve(quint64 id, ConflictChoice choice) override;
    QList<TransferState> transfers() const override;
    void clearFinished() override;
    void clear(quint64 id) override;

    // The temporary file a transfer writes beside `target` while it copies a source of
    // `size` bytes last modified at `mtime` (seconds since the epoch, UTC): a part of
    // another version of the source has another name, and is never continued.
    static QString partPath(const QString& target, qint64 size, qint64 mtime);
    static QByteArray partPath(const QByteArray& target, qint64 size, qint64 mtime);

private:
    struct Item;
    struct Slot;

    void _pump();
    void _start(Slot& slot, Item& item);
    void _progress(quint64 id, const detail::TransferProgress& progress);
    void _removePart(Item& item);
    void _finish(Slot* slot, quint64 id, const detail::TransferOutcome& outcome);
    Item* _find(quint64 id);

    Options _options;
    SshBackendConfig _config;
    bool _connected = false;
    bool _closed = false;
    std::unique_ptr<detail::SftpWorker> _browser;
    std::vector<std::unique_ptr<Slot>> _slots;
    std::vector<std::unique_ptr<Item>> _items;
    quint64 _nextId = 1;
};

} // namespace velmor
