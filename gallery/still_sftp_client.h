#pragma once
// A stand-in SFTP client for gallery pages: a fixed folder listing and whatever
// transfers the page sets, never moving, so each picture holds still.

#include "ssh/sftp_client.h"

namespace velmor::gallery {

class StillSftpClient final : public SftpClient {
public:
    QList<TransferState> shown;
    QString connectError; // the sign-in fails with this when set

    QCoro::Task<SftpReply> connect(SshBackendConfig) override { co_return SftpReply{connectError}; }
    QCoro::Task<SftpPathReply> home() override {
        SftpPathReply r;
        r.path = "/home/deploy/app";
        co_return r;
    }
    QCoro::Task<SftpPathReply> canonical(QByteArray path) override {
        SftpPathReply r;
        r.path = path;
        co_return r;
    }
    QCoro::Task<SftpListing> list(QByteArray path) override {
        SftpListing l;
        l.path = path;
        struct Row {
            const char* name;
            RemoteEntry::Kind kind;
            quint64 size;
            int minutesAgo;
            quint32 mode;
        };
        using K = RemoteEntry::Kind;
        const Row rows[] = {
            {"config", K::Folder, 4096, 90, 0755},         {"logs", K::Folder, 4096, 3, 0755},
            {"releases", K::Folder, 4096, 2000, 0755},      {"current", K::Symlink, 17, 2000, 0777},
            {"deploy.sh", K::File, 2310, 4000, 0755},       {"README.md", K::File, 5120, 9000, 0644},
            {"release-1.4.2.tar.gz", K::File, 48234112, 2100, 0644}, {"app.db", K::File, 734003200, 1, 0640},
            {"report \xff.csv", K::File, 912, 300, 0644},
        };
        for (const Row& r : rows) {
            RemoteEntry e;
            e.name = r.name;
            e.kind = r.kind;
            e.targetKind = r.kind == K::Symlink ? K::Folder : K::Other;
            e.size = r.size;
            e.modified = 1750000000 - qint64(r.minutesAgo) * 60;
            e.permissions = r.mode;
            e.owner = QStringLiteral("deploy");
            l.entries.append(e);
        }
        co_return l;
    }
    QCoro::Task<SftpStatReply> stat(QByteArray) override { co_return SftpStatReply{}; }
    QCoro::Task<SftpReply> makeFolder(QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<SftpReply> rename(QByteArray, QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<SftpCountReply> remove(QByteArray) override { co_return SftpCountReply{}; }
    QCoro::Task<SftpCountReply> count(QByteArray) override { co_return SftpCountReply{}; }
    QCoro::Task<SftpReply> setPermissions(QByteArray, quint32) override { co_return SftpReply{}; }
    QCoro::Task<SftpReply> makeSymlink(QByteArray, QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<void> close(bool) override { co_return; }
    quint64 enqueue(TransferRequest) override { return 0; }
    void cancel(quint64) override {}
    void retry(quint64) override {}
    void resolve(quint64, ConflictChoice) override {}
    QList<TransferState> transfers() const override { return shown; }
    void clearFinished() override {}
    void clear(quint64) override {}

    void announce() {
        for (const TransferState& t : shown)
            emit transferChanged(t.id);
    }
};

} // namespace velmor::gallery
