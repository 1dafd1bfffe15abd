// NativeSftpClient against a real OpenSSH sshd (internal-sftp) on loopback. Every test
// works in a folder of its own below the test user's home and removes it afterwards.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_sftp_client.h"
#include "ssh/sftp_worker.h"
#include "support/await_task.h"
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
    EXPECT_EQ(stat.entry.modified, sourceInfo.lastModified().toSecsSinceEpoch());
    EXPECT_FALSE(awaitTask(client->stat(remote + NativeSftpClient::kPartSuffix)).exists);

    const QString back = local.filePath(QStringLiteral("back.bin"));
    const TransferState down = settle(download(remote, back));
    ASSERT_EQ(down.status, Status::Done) << down.error;
    EXPECT_EQ(sha256(back), sha256(source));
    EXPECT_EQ(QFileInfo(back).lastModified().toSecsSinceEpoch(), sourceInfo.lastModified().toSecsSinceEpoch());
    EXPECT_FALSE(QFileInfo::exists(back + QLatin1String(NativeSftpClient::kPartSuffix)));
}

TEST_F(SftpClientTest, TransfersCutByTheServerGoingAwayResume) {
    // Large enough that the transfer cannot end between the cut being decided and
    // landing (progress is reported every 100 ms; finding and killing the server's
    // processes takes a while more), even on a fast machine.
    const qint64 size = 512 * kMiB;
    const QString source = local.filePath(QStringLiteral("cut.bin"));
    writeRandomFile(source, size, 0xc0ffee);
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
            EXPECT_GT(awaitTask(client->stat(remote + NativeSftpClient::kPartSuffix)).entry.size, 0u);
        } else {
            EXPECT_FALSE(QFileInfo::exists(back));
            EXPECT_GT(QFileInfo(back + QLatin1String(NativeSftpClient::kPartSuffix)).size(), 0);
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
    rawSftp([&](sftp_session s) {
        sftp_file f = sftp_open(s, QByteArray(remote + NativeSftpClient::kPartSuffix).constData(),
                                O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeRemoteAt(f, 0, part));
        sftp_close(f);
    });
    const TransferState up = settle(upload(source, remote));
    ASSERT_EQ(up.status, Status::Done) << up.error;

    const QString back = local.filePath(QStringLiteral("gaps-back.bin"));
    {
        QFile localPart(back + QLatin1String(NativeSftpClient::kPartSuffix));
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
    {
        QFile part(target + QLatin1String(NativeSftpClient::kPartSuffix));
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
    rawSftp([&](sftp_session s) {
        const QByteArray part = uploaded + NativeSftpClient::kPartSuffix;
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
    const QByteArray remote = joinRemote(root, "c.bin");
    const quint64 id = upload(source, remote);
    ASSERT_TRUE(spinUntil([&] { return stateOf(id).doneBytes > 0; }, 120000));
    client->cancel(id);
    EXPECT_EQ(settle(id).status, Status::Cancelled);
    EXPECT_FALSE(awaitTask(client->stat(remote + NativeSftpClient::kPartSuffix)).exists);
    EXPECT_FALSE(awaitTask(client->stat(remote)).exists);

    // Closing with a download running and one queued cancels both and leaves no part.
    const TransferState done = settle(upload(source, remote));
    ASSERT_EQ(done.status, Status::Done);
    const QString target = local.filePath(QStringLiteral("c-down.bin"));
    const quint64 running = download(remote, target);
    ASSERT_TRUE(spinUntil([&] { return stateOf(running).doneBytes > 0; }, 120000));
    awaitTask(client->close(true));
    EXPECT_EQ(stateOf(running).status, Status::Cancelled);
    EXPECT_FALSE(QFileInfo::exists(target + QLatin1String(NativeSftpClient::kPartSuffix)));
    EXPECT_FALSE(QFileInfo::exists(target));
}
