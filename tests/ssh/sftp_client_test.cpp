// NativeSftpClient against a real OpenSSH sshd (internal-sftp) on loopback. Every test
// works in a folder of its own below the test user's home and removes it afterwards.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/local_names.h"
#include "ssh/native_sftp_client.h"
#include "ssh/sftp_worker.h"
#include "support/await_task.h"
#include "support/hostile_names.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/sftp.h>
#include <optional>
#ifndef _WIN32
#include <qplatformdefs.h> // QT_STAT, for modes as the system reports them
#include <sys/stat.h>
#endif

using namespace velmor;
using namespace velmor::test;
using Status = TransferState::Status;
using Direction = TransferRequest::Direction;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QByteArray sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// Writes `bytes` at `offset` of an open remote file in requests the server takes.
bool writeRemoteAt(sftp_file f, quint64 offset, const QByteArray& bytes) {
    if (sftp_seek64(f, offset) != 0)
        return false;
    for (qsizetype at = 0; at < bytes.size(); at += 64 * 1024) {
        const qsizetype n = std::min<qsizetype>(64 * 1024, bytes.size() - at);
        if (sftp_write(f, bytes.constData() + at, size_t(n)) != n)
            return false;
    }
    return true;
}

// Fills a file with `size` pseudo-random bytes from `seed` (fast; not for secrets).
void writeRandomFile(const QString& path, qint64 size, quint64 seed) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    std::vector<quint64> block(kMiB / 8);
    quint64 x = seed | 1;
    for (qint64 written = 0; written < size;) {
        for (quint64& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const qint64 n = std::min<qint64>(kMiB, size - written);
        ASSERT_EQ(f.write(reinterpret_cast<const char*>(block.data()), n), n);
        written += n;
    }
}

QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + size));
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SftpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
        ASSERT_TRUE(local.isValid());
        knownHosts = std::make_shared<KnownHosts>(local.filePath(QStringLiteral("known_hosts")));
        client = makeClient();
        const SftpReply connected = awaitTask(client->connect(config()));
        ASSERT_TRUE(connected.ok()) << connected.error;
        const SftpPathReply home = awaitTask(client->home());
        ASSERT_TRUE(home.ok()) << home.error;
        root = joinRemote(home.path, "velmor-sftp-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8());
        ASSERT_TRUE(awaitTask(client->makeFolder(root)).ok());
    }

    void TearDown() override {
        if (!client || root.isEmpty())
            return;
        if (!sshd.running())
            sshd.start();
        // A folder made unreadable by a test is opened up again first.
        auto cleaner = makeClient();
        if (awaitTask(cleaner->connect(config())).ok()) {
            awaitTask(cleaner->setPermissions(joinRemote(root, "locked"), 0700));
            const SftpCountReply removed = awaitTask(cleaner->remove(root));
            EXPECT_TRUE(removed.ok()) << removed.error;
        }
        awaitTask(cleaner->close(true));
        awaitTask(client->close(true));
    }

    std::unique_ptr<NativeSftpClient> makeClient() {
        NativeSftpClient::Options options;
        options.knownHosts = knownHosts;
        return std::make_unique<NativeSftpClient>(options);
    }

    SshBackendConfig config() const {
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.password = sshd.password();
        return c;
    }

    // Runs `job` on a raw SFTP connection of its own (for what the client never does:
    // sparse remote files, reading a remote range).
    void rawSftp(const std::function<void(sftp_session)>& job) {
        velmor::detail::SshConnectionSettings settings;
        settings.config = config();
        settings.knownHosts = knownHosts;
        velmor::detail::SftpWorker worker(settings, 30);
        std::atomic<bool> done{false};
        QString error;
        worker.post([&](velmor::detail::SftpWorker& w) {
            if (w.ensureConnected(error))
                job(w.sftp());
            done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return done.load(); }, 60000));
        ASSERT_TRUE(error.isEmpty()) << error;
    }

    TransferState stateOf(quint64 id) const {
        for (const TransferState& t : client->transfers())
            if (t.id == id)
                return t;
        return {};
    }

    // Waits until the transfer has left Queued/Running.
    TransferState settle(quint64 id, int timeoutMs = 600000) {
        EXPECT_TRUE(spinUntil(
            [&] {
                const Status s = stateOf(id).status;
                return s != Status::Queued && s != Status::Running;
            },
            timeoutMs));
        return stateOf(id);
    }

    quint64 upload(const QString& from, const QByteArray& to, ConflictChoice choice = ConflictChoice::Ask) {
        return client->enqueue({Direction::Upload, from, to, choice});
    }
    quint64 download(const QByteArray& from, const QString& to, ConflictChoice choice = ConflictChoice::Ask) {
        return client->enqueue({Direction::Download, to, from, choice});
    }

    SshdFixture sshd;
    QTemporaryDir local;
    std::shared_ptr<KnownHosts> knownHosts;
    std::unique_ptr<NativeSftpClient> client;
    QByteArray root;
};

const RemoteEntry* findEntry(const SftpListing& listing, const QByteArray& name) {
    for (const RemoteEntry& e : listing.entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

} // namespace

TEST_F(SftpClientTest, ListsEveryKindOfEntryWithRawNames) {
    const QString small = local.filePath(QStringLiteral("small.txt"));
    writeFile(small, "hello");
    ASSERT_EQ(settle(upload(small, joinRemote(root, "file.txt"))).status, Status::Done);
    ASSERT_EQ(settle(upload(small, joinRemote(root, ".hidden"))).status, Status::Done);
    ASSERT_TRUE(awaitTask(client->makeFolder(joinRemote(root, "folder"))).ok());
    ASSERT_TRUE(awaitTask(client->makeSymlink(joinRemote(root, "folder"), joinRemote(root, "to-folder"))).ok());
    ASSERT_TRUE(awaitTask(client->makeSymlink(joinRemote(root, "file.txt"), joinRemote(root, "to-file"))).ok());
    ASSERT_TRUE(awaitTask(client->makeSymlink(joinRemote(root, "missing"), joinRemote(root, "dangling"))).ok());
    const QByteArray raw("caf\xe9-\xff\xfe"); // Latin-1 bytes: not UTF-8
    ASSERT_TRUE(awaitTask(client->makeFolder(joinRemote(root, raw))).ok());
    ASSERT_TRUE(awaitTask(client->makeFolder(joinRemote(root, "locked"))).ok());
    ASSERT_TRUE(awaitTask(client->setPermissions(joinRemote(root, "locked"), 0)).ok());

    const SftpListing listing = awaitTask(client->list(root));
    ASSERT_TRUE(listing.ok()) << listing.error;
    EXPECT_EQ(listing.entries.size(), 8);

    struct Expect {
        QByteArray name;
        RemoteEntry::Kind kind;
        RemoteEntry::Kind target;
        bool opensAsFolder;
    };
    using K = RemoteEntry::Kind;
    const Expect table[] = {
        {"file.txt", K::File, K::Other, false},     {".hidden", K::File, K::Other, false},
        {"folder", K::Folder, K::Other, true},      {"to-folder", K::Symlink, K::Folder, true},
        {"to-file", K::Symlink, K::File, false},    {"dangling", K::Symlink, K::Other, false},
        {raw, K::Folder, K::Other, true},           {"locked", K::Folder, K::Other, true},
    };
    for (const Expect& e : table) {
        const RemoteEntry* found = findEntry(listing, e.name);
        ASSERT_TRUE(found) << e.name.toStdString();
        EXPECT_EQ(int(found->kind), int(e.kind)) << e.name.toStdString();
        if (e.kind == K::Symlink) {
            EXPECT_EQ(int(found->targetKind), int(e.target)) << e.name.toStdString();
        }
        EXPECT_EQ(found->opensAsFolder(), e.opensAsFolder) << e.name.toStdString();
        EXPECT_EQ(found->hidden(), e.name.startsWith('.'));
    }
    const RemoteEntry* file = findEntry(listing, "file.txt");
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->owner, sshd.user());
    EXPECT_EQ(permissionText(*findEntry(listing, "locked")), QStringLiteral("d---------"));

    // The non-UTF-8 name shows replacement characters, and its raw bytes still work.
    const RemoteEntry* odd = findEntry(listing, raw);
    EXPECT_TRUE(odd->displayName().contains(QChar::ReplacementCharacter));
    const SftpListing inside = awaitTask(client->list(joinRemote(root, raw)));
    EXPECT_TRUE(inside.ok()) << inside.error;
    EXPECT_TRUE(inside.entries.isEmpty());
    ASSERT_TRUE(awaitTask(client->rename(joinRemote(root, raw), joinRemote(root, raw + "2"))).ok());
    EXPECT_TRUE(awaitTask(client->stat(joinRemote(root, raw + "2"))).exists);

    // A symlink to a folder is followed when opened.
    const SftpListing viaLink = awaitTask(client->list(joinRemote(root, "to-folder")));
    EXPECT_TRUE(viaLink.ok()) << viaLink.error;

    // The unreadable folder fails with the server's reason, and the client goes on.
    const SftpListing locked = awaitTask(client->list(joinRemote(root, "locked")));
    EXPECT_FALSE(locked.ok());
    EXPECT_TRUE(locked.error.contains(QStringLiteral("Permission denied"))) << locked.error;
    EXPECT_TRUE(awaitTask(client->list(root)).ok());
}

TEST_F(SftpClientTest, OperationsWorkAndFailWithTheServersReason) {
    const QByteArray folder = joinRemote(root, "work");
    ASSERT_TRUE(awaitTask(client->makeFolder(folder)).ok());
    ASSERT_TRUE(awaitTask(client->rename(folder, joinRemote(root, "renamed"))).ok());
    EXPECT_FALSE(awaitTask(client->stat(folder)).exists);
    ASSERT_TRUE(awaitTask(client->setPermissions(joinRemote(root, "renamed"), 0750)).ok());
    const SftpStatReply changed = awaitTask(client->stat(joinRemote(root, "renamed")));
    EXPECT_EQ(changed.entry.permissions & 0777, 0750u);
    ASSERT_TRUE(awaitTask(client->makeFolder(joinRemote(root, "locked"))).ok());
    ASSERT_TRUE(awaitTask(client->setPermissions(joinRemote(root, "locked"), 0500)).ok());

    const QByteArray missing = joinRemote(root, "missing");
    const QByteArray denied = joinRemote(joinRemote(root, "locked"), "x");
    struct Case {
        const char* what;
        SftpReply reply;
        const char* reason;
    };
    const Case cases[] = {
        {"mkdir in a read-only folder", awaitTask(client->makeFolder(denied)), "Permission denied"},
        {"mkdir of an existing folder", awaitTask(client->makeFolder(joinRemote(root, "renamed"))), "Failure"},
        {"rename of a missing file", awaitTask(client->rename(missing, joinRemote(root, "y"))), "No such file"},
        {"delete of a missing file", awaitTask(client->remove(missing)), "No such file"},
        {"chmod of a missing file", awaitTask(client->setPermissions(missing, 0644)), "No such file"},
        {"list of a missing folder", awaitTask(client->list(missing)), "No such file"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.reply.ok()) << c.what;
        EXPECT_TRUE(c.reply.error.contains(QLatin1String(c.reason))) << c.what << ": " << c.reply.error;
    }
    // Nothing was changed by the failures.
    const SftpListing after = awaitTask(client->list(root));
    EXPECT_EQ(after.entries.size(), 2);

    // A tree is counted, then deleted with the same count; links are removed, not followed.
    const QString small = local.filePath(QStringLiteral("s"));
    writeFile(small, "x");
    const QByteArray tree = joinRemote(root, "tree");
    ASSERT_TRUE(awaitTask(client->makeFolder(tree)).ok());
    ASSERT_TRUE(awaitTask(client->makeFolder(joinRemote(tree, "sub"))).ok());
    for (const char* name : {"a", "b", "sub/c"})
        ASSERT_EQ(settle(upload(small, joinRemote(tree, name))).status, Status::Done);
    ASSERT_TRUE(awaitTask(client->makeSymlink(joinRemote(root, "renamed"), joinRemote(tree, "link"))).ok());
    EXPECT_EQ(awaitTask(client->count(tree)).count, 6);
    const SftpCountReply removed = awaitTask(client->remove(tree));
    EXPECT_TRUE(removed.ok()) << removed.error;
    EXPECT_EQ(removed.count, 6);
    EXPECT_FALSE(awaitTask(client->stat(tree)).exists);
    EXPECT_TRUE(awaitTask(client->stat(joinRemote(root, "renamed"))).exists);
}

TEST_F(SftpClientTest, LargeFileRoundTripIsIdentical) {
    // 1 GiB unless VELMOR_SFTP_LARGE_MIB says otherwise.
    const qint64 mib = qEnvironmentVariableIsSet("VELMOR_SFTP_LARGE_MIB")
                           ? qEnvironmentVariableIntValue("VELMOR_SFTP_LARGE_MIB")
                           : 1024;
    const QString source = local.filePath(QStringLiteral("large.bin"));
    writeRandomFile(source, mib * kMiB, 0x5eed);
    const QFileInfo sourceInfo(source);
    const QByteArray remote = joinRemote(root, "large.bin");
    const TransferState up = settle(upload(source, remote));
    ASSERT_EQ(up.status, Status::Done) << up.error;
    EXPECT_EQ(up.doneBytes, mib * kMiB);

    const SftpStatReply stat = awaitTask(client->stat(remote));
    EXPECT_EQ(qint64(stat.entry.size), mib * kMiB);
    const qint64 mtime = sourceInfo.lastModified().toSecsSinceEpoch();
    EXPECT_EQ(stat.entry.modified, mtime);
    EXPECT_FALSE(awaitTask(client->stat(NativeSftpClient::partPath(remote, mib * kMiB, mtime))).exists);

    const QString back = local.filePath(QStringLiteral("back.bin"));
    const TransferState down = settle(download(remote, back));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    EXPECT_EQ(sha256(back), sha256(source));
    EXPECT_EQ(QFileInfo(back).lastModified().toSecsSinceEpoch(), sourceInfo.lastModified().toSecsSinceEpoch());
    EXPECT_FALSE(QFileInfo::exists(NativeSftpClient::partPath(back, mib * kMiB, mtime)));
}

TEST_F(SftpClientTest, TransfersCutByTheServerGoingAwayResume) {
    // Large enough that the transfer cannot end between the cut being decided and
    // landing (progress is reported every 100 ms; finding and killing the server's
    // processes takes a while more), even on a fast machine.
    const qint64 size = 512 * kMiB;
    const QString source = local.filePath(QStringLiteral("cut.bin"));
    writeRandomFile(source, size, 0xc0ffee);
    // The upload gives the remote file the source's time: both parts carry the same tag.
    const qint64 mtime = QFileInfo(source).lastModified().toSecsSinceEpoch();
    const QByteArray remote = joinRemote(root, "cut.bin");
    const QString back = local.filePath(QStringLiteral("cut-back.bin"));

    for (const Direction direction : {Direction::Upload, Direction::Download}) {
        SCOPED_TRACE(direction == Direction::Upload ? "upload" : "download");
        const quint64 id = direction == Direction::Upload ? upload(source, remote) : download(remote, back);
        ASSERT_TRUE(spinUntil([&] { return stateOf(id).doneBytes > size / 8; }, 300000));
        sshd.stopWithConnections();
        const TransferState cut = settle(id);
        ASSERT_EQ(cut.status, Status::Failed);
        EXPECT_FALSE(cut.error.isEmpty());
        ASSERT_TRUE(sshd.start()) << sshd.unavailableReason();

        // The real name was never written; the part holds what came across.
        if (direction == Direction::Upload) {
            EXPECT_FALSE(awaitTask(client->stat(remote)).exists);
            EXPECT_GT(awaitTask(client->stat(NativeSftpClient::partPath(remote, size, mtime))).entry.size,
                      0u);
        } else {
            EXPECT_FALSE(QFileInfo::exists(back));
            EXPECT_GT(QFileInfo(NativeSftpClient::partPath(back, size, mtime)).size(), 0);
        }

        // The retry starts where the part ends, not at zero.
        qint64 firstReport = -1;
        auto watch = QObject::connect(client.get(), &SftpClient::transferChanged, [&](quint64 changed) {
            const TransferState s = stateOf(changed);
            if (changed == id && firstReport < 0 && s.status == Status::Running && s.doneBytes > 0)
                firstReport = s.doneBytes;
        });
        client->retry(id);
        const TransferState resumed = settle(id);
        QObject::disconnect(watch);
        ASSERT_EQ(resumed.status, Status::Done) << resumed.error;
        EXPECT_GE(firstReport, size / 16);
    }
    EXPECT_EQ(sha256(back), sha256(source));
}

// A large file is copied in chunks over several connections, so a part it leaves can
// have gaps near its end. A part whose next-to-last chunks were never written must
// still resume to an identical file, in both directions.
TEST_F(SftpClientTest, PartsWithGapsNearTheirEndResumeToIdenticalFiles) {
    const qint64 size = 96 * kMiB;
    const QString source = local.filePath(QStringLiteral("gaps.bin"));
    writeRandomFile(source, size, 0x6a95);
    QFile sourceFile(source);
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    // The first 80 MiB, but 4 MiB at 68 MiB left unwritten (zeros, as a gap reads).
    QByteArray part = sourceFile.read(80 * kMiB);
    part.replace(68 * kMiB, 4 * kMiB, QByteArray(4 * kMiB, '\0'));

    const QByteArray remote = joinRemote(root, "gaps.bin");
    // The parts of this source (the upload gives the remote file the same time).
    const qint64 mtime = QFileInfo(source).lastModified().toSecsSinceEpoch();
    rawSftp([&](sftp_session s) {
        sftp_file f = sftp_open(s, NativeSftpClient::partPath(remote, size, mtime).constData(),
                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeRemoteAt(f, 0, part));
        sftp_close(f);
    });
    const TransferState up = settle(upload(source, remote));
    ASSERT_EQ(up.status, Status::Done) << up.error;

    const QString back = local.filePath(QStringLiteral("gaps-back.bin"));
    {
        QFile localPart(NativeSftpClient::partPath(back, size, mtime));
        ASSERT_TRUE(localPart.open(QIODevice::WriteOnly));
        ASSERT_EQ(localPart.write(part), part.size());
    }
    // The download reads what the upload wrote: both must be whole.
    const TransferState down = settle(download(remote, back));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    EXPECT_EQ(sha256(back), sha256(source));
}

TEST_F(SftpClientTest, OffsetsBeyondFourGibibytes) {
    // Sparse files: only the last MiB holds data, so nothing near 4 GiB crosses the wire.
    const qint64 dataAt = 4 * 1024 * kMiB + 3;
    const QByteArray tail = randomBytes(kMiB);
    const qint64 half = kMiB / 2;
    const QByteArray remote = joinRemote(root, "huge.bin");

    // Download: the remote file is whole, the local part stops half-way into the tail.
    rawSftp([&](sftp_session s) {
        sftp_file f = sftp_open(s, remote.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeRemoteAt(f, quint64(dataAt), tail));
        sftp_close(f);
    });
    const QString target = local.filePath(QStringLiteral("huge.bin"));
    const SftpStatReply source = awaitTask(client->stat(remote));
    ASSERT_TRUE(source.exists);
    {
        QFile part(NativeSftpClient::partPath(target, dataAt + kMiB, source.entry.modified));
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        ASSERT_TRUE(part.resize(dataAt));
        ASSERT_TRUE(part.seek(dataAt));
        ASSERT_EQ(part.write(tail.left(half)), half);
    }
    const TransferState down = settle(download(remote, target));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    QFile result(target);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.size(), dataAt + kMiB);
    ASSERT_TRUE(result.seek(dataAt));
    EXPECT_TRUE(result.read(kMiB) == tail);
    result.close();

    // Upload: the local file is whole, the remote part stops half-way into the tail.
    const QByteArray uploaded = joinRemote(root, "huge-up.bin");
    const qint64 targetTime = QFileInfo(target).lastModified().toSecsSinceEpoch();
    rawSftp([&](sftp_session s) {
        const QByteArray part = NativeSftpClient::partPath(uploaded, dataAt + kMiB, targetTime);
        sftp_file f = sftp_open(s, part.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeRemoteAt(f, quint64(dataAt), tail.left(half)));
        sftp_close(f);
    });
    const TransferState up = settle(upload(target, uploaded));
    ASSERT_EQ(up.status, Status::Done) << up.error;
    QByteArray readBack;
    rawSftp([&](sftp_session s) {
        sftp_file f = sftp_open(s, uploaded.constData(), O_RDONLY, 0);
        ASSERT_TRUE(f);
        ASSERT_EQ(sftp_seek64(f, quint64(dataAt)), 0);
        readBack.resize(kMiB);
        qint64 got = 0;
        while (got < kMiB) {
            const ssize_t n = sftp_read(f, readBack.data() + got, size_t(kMiB - got));
            if (n <= 0)
                break;
            got += n;
        }
        readBack.truncate(got);
        sftp_close(f);
    });
    EXPECT_EQ(qint64(awaitTask(client->stat(uploaded)).entry.size), dataAt + kMiB);
    EXPECT_TRUE(readBack == tail);
}

TEST_F(SftpClientTest, ConflictChoices) {
    const QString older = local.filePath(QStringLiteral("older.txt"));
    const QString newer = local.filePath(QStringLiteral("newer.txt"));
    writeFile(older, "older");
    writeFile(newer, "newer contents");

    struct Case {
        ConflictChoice choice;
        Status status;
        QByteArray keptAtTarget;
        QByteArray numberedCopy; // "report (2).txt" after "keep both"
    };
    const Case cases[] = {
        {ConflictChoice::Skip, Status::Skipped, "older", {}},
        {ConflictChoice::Overwrite, Status::Done, "newer contents", {}},
        {ConflictChoice::KeepBoth, Status::Done, "older", "newer contents"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(round);
        const QByteArray folder = joinRemote(root, QByteArray::number(++round));
        ASSERT_TRUE(awaitTask(client->makeFolder(folder)).ok());
        const QByteArray target = joinRemote(folder, "report.txt");
        ASSERT_EQ(settle(upload(older, target)).status, Status::Done);

        // Upload: asks first, changes nothing while asking.
        const quint64 id = upload(newer, target);
        ASSERT_EQ(settle(id).status, Status::Conflict);
        client->resolve(id, c.choice);
        ASSERT_EQ(settle(id).status, c.status);

        const QString downloaded = local.filePath(QStringLiteral("down-%1.txt").arg(round));
        ASSERT_EQ(settle(download(target, downloaded)).status, Status::Done);
        EXPECT_EQ(readFile(downloaded), c.keptAtTarget);
        const QString copy = local.filePath(QStringLiteral("copy-%1.txt").arg(round));
        const TransferState numbered = settle(download(joinRemote(folder, "report (2).txt"), copy));
        if (c.numberedCopy.isEmpty()) {
            EXPECT_EQ(numbered.status, Status::Failed);
        } else {
            ASSERT_EQ(numbered.status, Status::Done) << numbered.error;
            EXPECT_EQ(readFile(copy), c.numberedCopy);
        }

        // Download: the same choice on a local target.
        writeFile(copy, "local");
        const quint64 back = download(target, copy);
        ASSERT_EQ(settle(back).status, Status::Conflict);
        client->resolve(back, c.choice);
        ASSERT_EQ(settle(back).status, c.status);
        EXPECT_EQ(readFile(copy), c.choice == ConflictChoice::Overwrite ? c.keptAtTarget : QByteArray("local"));
        if (c.choice == ConflictChoice::KeepBoth) {
            EXPECT_EQ(readFile(local.filePath(QStringLiteral("copy-%1 (2).txt").arg(round))), c.keptAtTarget);
        }
    }
}

TEST_F(SftpClientTest, FolderTreeOfTwoThousandFilesBothWays) {
    const QString tree = local.filePath(QStringLiteral("tree"));
    for (int i = 0; i < 2000; ++i)
        writeFile(QStringLiteral("%1/d%2/f%3.dat").arg(tree).arg(i % 20).arg(i), randomBytes(4096));
    writeFile(tree + QStringLiteral("/.dotfile"), "hidden");

    const QByteArray remote = joinRemote(root, "tree");
    const TransferState up = settle(upload(tree, remote));
    ASSERT_EQ(up.status, Status::Done) << up.error;
    EXPECT_EQ(up.filesDone, 2001);
    EXPECT_EQ(awaitTask(client->count(remote)).count, 2001 + 20 + 1);

    const QString back = local.filePath(QStringLiteral("back"));
    const TransferState down = settle(download(remote, back));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    EXPECT_EQ(down.filesDone, 2001);

    int compared = 0;
    QDirIterator it(tree, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString copy = back + path.mid(tree.size());
        ASSERT_EQ(readFile(copy), readFile(path)) << path.toStdString();
        ++compared;
    }
    EXPECT_EQ(compared, 2001);

    // Cancelled while its files are copied on several connections: every lane stops
    // and no part file is left anywhere in the tree.
    const QByteArray again = joinRemote(root, "again");
    const quint64 id = upload(tree, again);
    ASSERT_TRUE(spinUntil([&] { return stateOf(id).filesDone >= 50; }, 120000));
    client->cancel(id);
    EXPECT_EQ(settle(id).status, Status::Cancelled);
    for (int folder = 0; folder < 20; ++folder) {
        const SftpListing listing = awaitTask(client->list(joinRemote(again, QByteArray("d") + QByteArray::number(folder))));
        for (const RemoteEntry& e : listing.entries)
            EXPECT_FALSE(e.name.endsWith(NativeSftpClient::kPartSuffix)) << e.name.constData();
    }
}

TEST_F(SftpClientTest, CancelRemovesThePartAndCloseStopsEverything) {
    const QString source = local.filePath(QStringLiteral("c.bin"));
    writeRandomFile(source, 384 * kMiB, 7);
    const qint64 mtime = QFileInfo(source).lastModified().toSecsSinceEpoch();
    const QByteArray remote = joinRemote(root, "c.bin");
    const quint64 id = upload(source, remote);
    ASSERT_TRUE(spinUntil([&] { return stateOf(id).doneBytes > 0; }, 120000));
    client->cancel(id);
    EXPECT_EQ(settle(id).status, Status::Cancelled);
    EXPECT_FALSE(awaitTask(client->stat(NativeSftpClient::partPath(remote, 384 * kMiB, mtime))).exists);
    EXPECT_FALSE(awaitTask(client->stat(remote)).exists);

    // Closing with a download running and one queued cancels both and leaves no part.
    const TransferState done = settle(upload(source, remote));
    ASSERT_EQ(done.status, Status::Done);
    const QString target = local.filePath(QStringLiteral("c-down.bin"));
    const quint64 running = download(remote, target);
    ASSERT_TRUE(spinUntil([&] { return stateOf(running).doneBytes > 0; }, 120000));
    awaitTask(client->close(true));
    EXPECT_EQ(stateOf(running).status, Status::Cancelled);
    EXPECT_FALSE(QFileInfo::exists(NativeSftpClient::partPath(target, 384 * kMiB, mtime)));
    EXPECT_FALSE(QFileInfo::exists(target));
}

// Every name of the hostile table, listed by a real server, downloaded inside a folder
// and then one by one as files (through the check the file screen applies): a refused
// name writes nothing anywhere and is listed with its reason, the others land under
// their names in the chosen folder and nowhere else.
TEST_F(SftpClientTest, HostileNamesAreCheckedBeforeTheyTouchTheDisk) {
    const QByteArray folder = joinRemote(root, "hostile");
    ASSERT_TRUE(awaitTask(client->makeFolder(folder)).ok());
    // Two more that are one file where names are not case-sensitive.
    const QList<QByteArray> casePair = {"Case.txt", "case.TXT"};
    rawSftp([&](sftp_session s) {
        QList<QByteArray> names = casePair;
        for (const HostileName& row : hostileNames())
            names.append(row.remote);
        for (const QByteArray& name : names) {
            sftp_file f =
                sftp_open(s, joinRemote(folder, name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_TRUE(f) << name.toStdString();
            ASSERT_EQ(sftp_write(f, name.constData(), size_t(name.size())), name.size());
            sftp_close(f);
        }
    });
    QStringList saved;
    int refused = 0;
    for (const HostileName& row : hostileNames()) {
        if (row.local.isEmpty())
            ++refused;
        else
            saved.append(row.local);
    }

    // Inside a folder.
    const QString parent = local.filePath(QStringLiteral("as-folder"));
    ASSERT_TRUE(QDir().mkpath(parent));
    const TransferState down = settle(download(folder, parent + QStringLiteral("/hostile")));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(QDir(parent).entryList(all), QStringList{QStringLiteral("hostile")});
    QStringList landed = QDir(parent + QStringLiteral("/hostile")).entryList(all);
    int caseFiles = 0;
    for (const QByteArray& name : casePair)
        caseFiles += int(landed.removeAll(QString::fromUtf8(name)));
#ifdef Q_OS_WIN
    EXPECT_EQ(caseFiles, 1);
    EXPECT_EQ(down.skippedEntries, refused + 1);
#else
    EXPECT_EQ(caseFiles, 2);
    EXPECT_EQ(down.skippedEntries, refused);
#endif
    landed.sort();
    saved.sort();
    EXPECT_EQ(landed, saved);
    EXPECT_EQ(down.renamedEntries, 2); // the two that are not UTF-8
    for (const HostileName& row : hostileNames()) {
        SCOPED_TRACE(visibleName(row.remote).toStdString());
        const auto note = std::find_if(down.notes.begin(), down.notes.end(), [&](const TransferNote& n) {
            return n.entry == visibleName(row.remote);
        });
        if (row.local.isEmpty()) {
            ASSERT_NE(note, down.notes.end());
            EXPECT_TRUE(note->skipped);
            EXPECT_TRUE(note->text.contains(QLatin1String(row.reason))) << note->text.toStdString();
        } else {
            EXPECT_EQ(readFile(parent + QStringLiteral("/hostile/") + row.local), row.remote);
        }
    }

    // As files, each named by the same check.
    const QString files = local.filePath(QStringLiteral("as-files"));
    ASSERT_TRUE(QDir().mkpath(files));
    for (const HostileName& row : hostileNames()) {
        SCOPED_TRACE(visibleName(row.remote).toStdString());
        const LocalTarget target = localTargetIn(files, row.remote);
        if (row.local.isEmpty()) {
            EXPECT_FALSE(target.ok());
            EXPECT_TRUE(target.refusal.contains(QLatin1String(row.reason))) << target.refusal.toStdString();
            continue;
        }
        ASSERT_TRUE(target.ok()) << target.refusal.toStdString();
        EXPECT_EQ(target.path, files + QLatin1Char('/') + row.local);
        const TransferState file = settle(download(joinRemote(folder, row.remote), target.path));
        ASSERT_EQ(file.status, Status::Done) << file.error;
        EXPECT_EQ(readFile(target.path), row.remote);
    }
    QStringList asFiles = QDir(files).entryList(all);
    asFiles.sort();
    EXPECT_EQ(asFiles, saved);
}

// A part left by a stopped transfer is continued only for the same source: once the
// source is replaced by a version of the same size that differs only in its head (so
// the part's tail still matches), the next transfer starts over and the result is the
// new version, in both directions.
TEST_F(SftpClientTest, APartIsContinuedOnlyForTheSameSource) {
    const qint64 size = 256 * kMiB;
    // The new version: the first MiB changed, an hour newer.
    const auto replace = [&](const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QDateTime was = f.fileTime(QFileDevice::FileModificationTime);
        ASSERT_EQ(f.write(randomBytes(kMiB)), kMiB);
        ASSERT_TRUE(f.setFileTime(was.addSecs(3600), QFileDevice::FileModificationTime));
    };
    // Starts a transfer on a client of its own and stops it part-way, keeping its part.
    const auto stopPartWay = [&](const TransferRequest& request) {
        auto first = makeClient();
        ASSERT_TRUE(awaitTask(first->connect(config())).ok());
        const quint64 id = first->enqueue(request);
        ASSERT_TRUE(spinUntil(
            [&] {
                for (const TransferState& t : first->transfers())
                    if (t.id == id)
                        return t.doneBytes > size / 8 || t.finished();
                return false;
            },
            300000));
        awaitTask(first->close(false));
        for (const TransferState& t : first->transfers())
            ASSERT_NE(t.status, Status::Done) << "finished before it could be stopped";
    };
    const QDir::Filters files = QDir::Files | QDir::Hidden;

    // Download.
    const QString source = local.filePath(QStringLiteral("source.bin"));
    writeRandomFile(source, size, 0x1234);
    const QByteArray remote = joinRemote(root, "source.bin");
    ASSERT_EQ(settle(upload(source, remote)).status, Status::Done);
    const QString back = local.filePath(QStringLiteral("down/source.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(back).path()));
    stopPartWay({Direction::Download, back, remote, ConflictChoice::Ask});
    ASSERT_EQ(QDir(QFileInfo(back).path()).entryList(files).size(), 1); // the part
    replace(source);
    ASSERT_EQ(settle(upload(source, remote, ConflictChoice::Overwrite)).status, Status::Done);
    const TransferState down = settle(download(remote, back));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    EXPECT_EQ(sha256(back), sha256(source));
    EXPECT_EQ(QDir(QFileInfo(back).path()).entryList(files), QStringList{QStringLiteral("source.bin")});

    // Upload.
    const QByteArray target = joinRemote(root, "up");
    ASSERT_TRUE(awaitTask(client->makeFolder(target)).ok());
    const QString mine = local.filePath(QStringLiteral("mine.bin"));
    writeRandomFile(mine, size, 0x5678);
    stopPartWay({Direction::Upload, mine, joinRemote(target, "mine.bin"), ConflictChoice::Ask});
    ASSERT_EQ(awaitTask(client->list(target)).entries.size(), 1); // the part
    replace(mine);
    const TransferState up = settle(upload(mine, joinRemote(target, "mine.bin")));
    ASSERT_EQ(up.status, Status::Done) << up.error;
    const QString check = local.filePath(QStringLiteral("check.bin"));
    ASSERT_EQ(settle(download(joinRemote(target, "mine.bin"), check)).status, Status::Done);
    EXPECT_EQ(sha256(check), sha256(mine));
    const SftpListing left = awaitTask(client->list(target));
    ASSERT_EQ(left.entries.size(), 1);
    EXPECT_EQ(left.entries[0].name, QByteArray("mine.bin"));
}

// A transfer's part is never another transfer's file: "x.velmor-part" and "x" land side
// by side, in both directions, even when "x.velmor-part" comes first.
TEST_F(SftpClientTest, PartsOfOneTransferNeverMeetAnothersFiles) {
    const QByteArray folder = joinRemote(root, "pair");
    ASSERT_TRUE(awaitTask(client->makeFolder(folder)).ok());
    const QString sources = local.filePath(QStringLiteral("sources"));
    writeFile(sources + QStringLiteral("/x.velmor-part"), randomBytes(kMiB));
    writeFile(sources + QStringLiteral("/x"), randomBytes(3 * kMiB));
    for (const char* name : {"x.velmor-part", "x"})
        ASSERT_EQ(
            settle(upload(sources + QLatin1Char('/') + QLatin1String(name), joinRemote(folder, name))).status,
            Status::Done);
    const QString back = local.filePath(QStringLiteral("back"));
    ASSERT_TRUE(QDir().mkpath(back));
    for (const char* name : {"x.velmor-part", "x"})
        ASSERT_EQ(
            settle(download(joinRemote(folder, name), back + QLatin1Char('/') + QLatin1String(name))).status,
            Status::Done);
    for (const char* name : {"x.velmor-part", "x"}) {
        EXPECT_EQ(sha256(back + QLatin1Char('/') + QLatin1String(name)),
                  sha256(sources + QLatin1Char('/') + QLatin1String(name)))
            << name;
        // And on the server, where the uploads went the same way.
        const QString copy = local.filePath(QStringLiteral("copy-") + QLatin1String(name));
        ASSERT_EQ(settle(download(joinRemote(folder, name), copy)).status, Status::Done);
        EXPECT_EQ(sha256(copy), sha256(sources + QLatin1Char('/') + QLatin1String(name))) << name;
    }
}

// Modes: an upload takes the local file's (the replaced file's when it overwrites
// one), a download the remote file's, folders likewise; set-id bits never travel.
TEST_F(SftpClientTest, ModesAreKeptAndNeverWidened) {
    struct Upload {
        const char* name;
        QFile::Permissions local;
        quint32 replaced; // the mode of the file it overwrites; 0: none there
        quint32 expected;
    };
    using P = QFile::Permission;
    const QFile::Permissions rw = P::ReadOwner | P::WriteOwner;
    const QFile::Permissions rwx = rw | P::ExeOwner;
    const QFile::Permissions world = P::ReadGroup | P::ReadOther;
    const QFile::Permissions worldx = world | P::ExeGroup | P::ExeOther;
#ifdef Q_OS_WIN
    const quint32 newFile = 0644; // Windows has no modes to give
    const quint32 newScript = 0644;
#else
    const quint32 newFile = 0600;
    const quint32 newScript = 0755;
#endif
    const Upload uploads[] = {
        {"private", rw, 0, newFile},
        {"script", rwx | worldx, 0, newScript},
        {"over-private", rw | world, 0600, 0600},
        {"over-script", rw | world, 0755, 0755},
    };
    const QByteArray folder = joinRemote(root, "modes");
    ASSERT_TRUE(awaitTask(client->makeFolder(folder)).ok());
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.name);
        const QString path = local.filePath(QString::fromLatin1(u.name));
        writeFile(path, "data");
        const QByteArray remote = joinRemote(folder, u.name);
        if (u.replaced) {
            ASSERT_EQ(settle(upload(path, remote)).status, Status::Done);
            ASSERT_TRUE(awaitTask(client->setPermissions(remote, u.replaced)).ok());
        }
        ASSERT_TRUE(QFile::setPermissions(path, u.local));
        ASSERT_EQ(settle(upload(path, remote, ConflictChoice::Overwrite)).status, Status::Done);
        EXPECT_EQ(awaitTask(client->stat(remote)).entry.permissions & 07777, u.expected);
    }
#ifndef Q_OS_WIN
    // Set-id bits are never copied.
    const QString setId = local.filePath(QStringLiteral("set-id"));
    writeFile(setId, "data");
    ASSERT_EQ(::chmod(QFile::encodeName(setId).constData(), 04755), 0);
    ASSERT_EQ(settle(upload(setId, joinRemote(folder, "set-id"))).status, Status::Done);
    EXPECT_EQ(awaitTask(client->stat(joinRemote(folder, "set-id"))).entry.permissions & 07777, 0755u);

    // Downloads take the remote mode.
    for (const quint32 mode : {0600u, 0640u, 0755u, 0444u}) {
        SCOPED_TRACE(mode);
        const QByteArray remote = joinRemote(folder, "m" + QByteArray::number(mode, 8));
        ASSERT_EQ(settle(upload(setId, remote)).status, Status::Done);
        ASSERT_TRUE(awaitTask(client->setPermissions(remote, mode)).ok());
        const QString target = local.filePath(QStringLiteral("down-%1").arg(mode, 0, 8));
        ASSERT_EQ(settle(download(remote, target)).status, Status::Done);
        QT_STATBUF st;
        ASSERT_EQ(QT_STAT(QFile::encodeName(target).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
#endif

    // Folders: a tree with a private file and a folder its owner can only read, up and
    // back down.
    const QString tree = local.filePath(QStringLiteral("tree"));
    writeFile(tree + QStringLiteral("/private"), "p");
    writeFile(tree + QStringLiteral("/sealed/inside"), "i");
    ASSERT_TRUE(QFile::setPermissions(tree + QStringLiteral("/private"), rw));
    ASSERT_TRUE(QFile::setPermissions(tree + QStringLiteral("/sealed"), P::ReadOwner | P::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(tree, rwx | P::ReadGroup | P::ExeGroup));
    const QByteArray remoteTree = joinRemote(root, "tree");
    const TransferState up = settle(upload(tree, remoteTree));
    ASSERT_EQ(up.status, Status::Done) << up.error;
    struct Expect {
        const char* path;
        quint32 mode;
    };
#ifdef Q_OS_WIN
    const Expect remoteModes[] = {
        {"", 0755}, {"/private", 0644}, {"/sealed", 0755}, {"/sealed/inside", 0644}};
#else
    const Expect remoteModes[] = {
        {"", 0750}, {"/private", 0600}, {"/sealed", 0500}, {"/sealed/inside", 0644}};
#endif
    for (const Expect& e : remoteModes)
        EXPECT_EQ(awaitTask(client->stat(remoteTree + e.path)).entry.permissions & 07777, e.mode) << e.path;
#ifndef Q_OS_WIN
    const QString treeBack = local.filePath(QStringLiteral("tree-back"));
    const TransferState down = settle(download(remoteTree, treeBack));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    for (const Expect& e : remoteModes) {
        QT_STATBUF st;
        ASSERT_EQ(QT_STAT(QFile::encodeName(treeBack + QLatin1String(e.path)).constData(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    QFile::setPermissions(treeBack + QStringLiteral("/sealed"), rwx);
#endif
    // Opened again so that the test's folders can be removed.
    QFile::setPermissions(tree + QStringLiteral("/sealed"), rwx);
    awaitTask(client->setPermissions(remoteTree + "/sealed", 0700));
}

// A folder's transfer counts what it holds while it copies, and shows the totals
// before it is done: both ways, on a tree of many small files.
TEST_F(SftpClientTest, FolderTransfersCountWhatTheyHoldWhileTheyCopy) {
    const int count = 1200;
    const QString tree = local.filePath(QStringLiteral("counted"));
    for (int i = 0; i < count; ++i)
        writeFile(QStringLiteral("%1/d%2/f%3").arg(tree).arg(i % 12).arg(i), randomBytes(2048));
    const auto firstTotals = [&](quint64 id) {
        std::optional<TransferState> seen;
        auto watch = QObject::connect(client.get(), &SftpClient::transferChanged, [&](quint64 changed) {
            const TransferState s = stateOf(changed);
            if (changed == id && !seen && s.totalFiles >= 0)
                seen = s;
        });
        const TransferState done = settle(id);
        QObject::disconnect(watch);
        EXPECT_EQ(done.status, Status::Done) << done.error.toStdString();
        EXPECT_EQ(done.filesDone, count);
        return seen;
    };
    for (const Direction direction : {Direction::Upload, Direction::Download}) {
        SCOPED_TRACE(direction == Direction::Upload ? "upload" : "download");
        const quint64 id =
            direction == Direction::Upload
                ? upload(tree, joinRemote(root, "counted"))
                : download(joinRemote(root, "counted"), local.filePath(QStringLiteral("counted-back")));
        const std::optional<TransferState> totals = firstTotals(id);
        ASSERT_TRUE(totals.has_value());
        EXPECT_TRUE(totals->folder);
        EXPECT_EQ(totals->totalFiles, count);
        EXPECT_EQ(totals->totalBytes, qint64(count) * 2048);
        EXPECT_LT(totals->filesDone, count) << "the count came only once everything was copied";
    }
}
