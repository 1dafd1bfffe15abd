// Chains of jump hosts against real sshd processes: each sshd lets its forwards reach
// only the next one in the chain (PermitOpen), so a session that signs in at the end
// has gone through every hop. Each hop signs in with its own credentials and has its
// host key checked on its own; a failure names the hop. The file connections (the
// browser's and every transfer's) go through the same chains.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_sftp_client.h"
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_key_generator.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Three servers: "first" may forward only to "middle", "middle" only to "last".
// "middle" signs in by key, the others by password.
class JumpHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMOR_REQUIRE_PEER(last.start(), last.unavailableReason());
        middle.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(last.port())});
        VELMOR_REQUIRE_PEER(middle.start(), middle.unavailableReason());
        first.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(middle.port())});
        VELMOR_REQUIRE_PEER(first.start(), first.unavailableReason());
        middleKey = generateEd25519Key(QStringLiteral("middle"));
        middle.addAuthorizedKey(middleKey.publicKeyLine);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    }

    SshHop hop(const QString& name, SshdFixture& sshd, bool byKey) const {
        SshHop h;
        h.name = name;
        h.target = {sshd.host(), sshd.port(), sshd.user()};
        if (byKey)
            h.credentials.privateKey = middleKey.privateKeyText;
        else
            h.credentials.password = sshd.password();
        return h;
    }

    // One attempt through `jumps` to `target` (signed in as `hop` would): its events
    // and, when connected, whether the shell answered.
    QStringList attempt(const QList<SshHop>& jumps, const SshHop& target, bool* answered = nullptr) {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        NativeSshSession session(options);
        SessionRecorder recorder;
        recorder.attach(&session);
        SshBackendConfig c;
        c.target = target.target;
        c.credentials = target.credentials;
        c.jumps = jumps;
        QCoro::waitFor(session.connect(c));
        if (answered && recorder.events.contains(QStringLiteral("connected"))) {
            session.write("echo through-$((6*7))\n");
            *answered = recorder.waitForOutput("through-42", 60000);
        }
        QCoro::waitFor(session.close());
        spinFor(20);
        return recorder.events;
    }

    // A file client whose connections go through `jumps` to `target`.
    std::unique_ptr<NativeSftpClient> files(const QList<SshHop>& jumps, const SshHop& target, SftpReply* reply) {
        NativeSftpClient::Options options;
        options.knownHosts = knownHosts;
        auto client = std::make_unique<NativeSftpClient>(options);
        SshBackendConfig c;
        c.target = target.target;
        c.credentials = target.credentials;
        c.jumps = jumps;
        *reply = awaitTask(client->connect(c));
        return client;
    }

    // The folder a files test made below the test user's home (every server shares
    // that home), removed afterwards over a direct connection to "last".
    QByteArray remoteRoot;

    void TearDown() override {
        if (remoteRoot.isEmpty() || !last.running())
            return;
        SftpReply connected;
        auto cleaner = files({}, hop("", last, false), &connected);
        if (connected.ok()) {
            EXPECT_TRUE(awaitTask(cleaner->remove(remoteRoot)).ok());
        }
        awaitTask(cleaner->close(true));
    }

    SshdFixture first, middle, last;
    GeneratedSshKey middleKey;
    QTemporaryDir dir;
    std::shared_ptr<KnownHosts> knownHosts;
};

const QStringList kConnected{QStringLiteral("connected"), QStringLiteral("closed")};

} // namespace

TEST_F(JumpHostTest, TwoAndThreeHopChainsSignInAtEveryHop) {
    struct Case {
        const char* name;
        QList<SshHop> jumps;
        SshHop target;
    };
    const Case cases[] = {
        {"two hops", {hop("first", first, false)}, hop("", middle, true)},
        {"three hops", {hop("first", first, false), hop("middle", middle, true)}, hop("", last, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        EXPECT_EQ(attempt(c.jumps, c.target, &answered), kConnected);
        EXPECT_TRUE(answered);
    }
    // Every hop's key is remembered under its own address and port.
    QFile remembered(dir.filePath(QStringLiteral("known_hosts")));
    ASSERT_TRUE(remembered.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(remembered.readAll());
    for (SshdFixture* s : {&first, &middle, &last})
        EXPECT_TRUE(text.contains(QStringLiteral("[127.0.0.1]:%1 ").arg(s->port()))) << text.toStdString();
}

// Where the chain breaks, the message names the hop: a hop whose own credentials are
// wrong, a hop that may not reach the next one, and a middle hop whose host key
// changed after it was remembered.
TEST_F(JumpHostTest, FailuresNameTheHop) {
    SshHop wrongPassword = hop("first", first, false);
    wrongPassword.credentials.password = QStringLiteral("not the password");
    EXPECT_EQ(attempt({wrongPassword, hop("middle", middle, true)}, hop("", last, false)),
              QStringList{QStringLiteral(
                  "error:Jump host \u201cfirst\u201d: Authentication failed. Check your username, password or key.")});

    // first may forward only to middle.
    const QStringList skipped = attempt({hop("first", first, false)}, hop("", last, false));
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped[0].startsWith(
        QStringLiteral("error:Jump host \u201cfirst\u201d: Could not reach 127.0.0.1:%1 through the jump host")
            .arg(last.port())))
        << skipped[0].toStdString();

    ASSERT_EQ(attempt({hop("first", first, false), hop("middle", middle, true)}, hop("", last, false)), kConnected);
    ASSERT_TRUE(middle.regenerateHostKey());
    const QStringList changed = attempt({hop("first", first, false), hop("middle", middle, true)}, hop("", last, false));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_TRUE(changed[0].startsWith(
        QStringLiteral("error:Jump host \u201cmiddle\u201d: Host key verification failed.")))
        << changed[0].toStdString();
}

namespace {

using Status = TransferState::Status;
using Direction = TransferRequest::Direction;
constexpr qint64 kMiB = 1024 * 1024;

QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + size));
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TransferState stateOf(const NativeSftpClient& client, quint64 id) {
    for (const TransferState& t : client.transfers())
        if (t.id == id)
            return t;
    return {};
}

// Waits until the transfer has left Queued/Running.
TransferState settle(const NativeSftpClient& client, quint64 id) {
    EXPECT_TRUE(spinUntil(
        [&] {
            const Status s = stateOf(client, id).status;
            return s != Status::Queued && s != Status::Running;
        },
        600000));
    return stateOf(client, id);
}

// The threads of this process, where the system tells (-1 elsewhere).
int threadCount() {
#ifdef Q_OS_LINUX
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#else
    return -1;
#endif
}

// A folder of its own below the test user's home, noted in `made` for the clean-up.
QByteArray makeRoot(NativeSftpClient& client, QByteArray& made) {
    const SftpPathReply home = awaitTask(client.home());
    EXPECT_TRUE(home.ok()) << home.error.toStdString();
    made = joinRemote(home.path, "velmor-jump-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8());
    EXPECT_TRUE(awaitTask(client.makeFolder(made)).ok());
    return made;
}

} // namespace

// Through two hops: listing, a file of several MiB both ways (more than the relays
// and the SSH windows hold, so flow control has to work in both directions), and a
// folder, whose files are copied over further connections through the same chain.
TEST_F(JumpHostTest, FilesListAndCopyBothWaysThroughTwoHops) {
    const QList<SshHop> jumps{hop("first", first, false), hop("middle", middle, true)};
    SftpReply connected;
    auto client = files(jumps, hop("", last, false), &connected);
    ASSERT_TRUE(connected.ok()) << connected.error.toStdString();
    const QByteArray root = makeRoot(*client, remoteRoot);

    const QByteArray bytes = randomBytes(24 * kMiB + 123);
    const QString source = dir.filePath(QStringLiteral("up/big.bin"));
    ASSERT_TRUE(writeFile(source, bytes));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("up/tree/f%1.txt").arg(i)), randomBytes(1000 + i)));
    const QByteArray remote = joinRemote(root, "big.bin");
    ASSERT_EQ(settle(*client, client->enqueue({Direction::Upload, source, remote, ConflictChoice::Ask})).status,
              Status::Done);
    ASSERT_EQ(settle(*client, client->enqueue({Direction::Upload, dir.filePath(QStringLiteral("up/tree")),
                                               joinRemote(root, "tree"), ConflictChoice::Ask}))
                  .status,
              Status::Done);

    const SftpListing listing = awaitTask(client->list(root));
    ASSERT_TRUE(listing.ok()) << listing.error.toStdString();
    QMap<QByteArray, quint64> sizes;
    for (const RemoteEntry& e : listing.entries)
        sizes.insert(e.name, e.size);
    EXPECT_EQ(sizes.keys(), (QList<QByteArray>{"big.bin", "tree"}));
    EXPECT_EQ(sizes.value("big.bin"), quint64(bytes.size()));

    const QString target = dir.filePath(QStringLiteral("down/big.bin"));
    QDir().mkpath(dir.filePath(QStringLiteral("down")));
    ASSERT_EQ(settle(*client, client->enqueue({Direction::Download, target, remote, ConflictChoice::Ask})).status,
              Status::Done);
    EXPECT_TRUE(readFile(target) == bytes);
    ASSERT_EQ(settle(*client, client->enqueue({Direction::Download, dir.filePath(QStringLiteral("down/tree")),
                                               joinRemote(root, "tree"), ConflictChoice::Ask}))
                  .status,
              Status::Done);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(readFile(dir.filePath(QStringLiteral("down/tree/f%1.txt").arg(i))),
                  readFile(dir.filePath(QStringLiteral("up/tree/f%1.txt").arg(i))));

    awaitTask(client->close(true));
}

// The file connections check every hop's key as the terminal does: a changed key of
// the middle hop is refused with that hop named, and so is a hop's wrong password.
TEST_F(JumpHostTest, FilesRefuseAChangedHopKeyNamingTheHop) {
    const QList<SshHop> jumps{hop("first", first, false), hop("middle", middle, true)};
    SftpReply reply;
    files(jumps, hop("", last, false), &reply);
    ASSERT_TRUE(reply.ok()) << reply.error.toStdString();

    ASSERT_TRUE(middle.regenerateHostKey());
    files(jumps, hop("", last, false), &reply);
    EXPECT_TRUE(reply.error.startsWith(QStringLiteral("Jump host \u201cmiddle\u201d: Host key verification failed.")))
        << reply.error.toStdString();

    SshHop wrong = hop("first", first, false);
    wrong.credentials.password = QStringLiteral("not the password");
    files({wrong}, hop("", middle, true), &reply);
    EXPECT_EQ(reply.error, QStringLiteral("Jump host \u201cfirst\u201d: Authentication failed. Check your username, "
                                          "password or key."));
}

// Cancelling an upload and closing during a download, both through the hops: no part
// file is left on either side, and once the client is gone so are its threads (the
// relay threads included).
TEST_F(JumpHostTest, FilesCancelAndCloseThroughHopsLeaveNothingBehind) {
    const QList<SshHop> jumps{hop("first", first, false), hop("middle", middle, true)};
    SftpReply connected;
    {
        // Anything the first connection starts for good (Qt's own threads) is counted
        // in the baseline.
        auto warm = files(jumps, hop("", last, false), &connected);
        ASSERT_TRUE(connected.ok()) << connected.error.toStdString();
        awaitTask(warm->close(true));
    }
    const int threadsBefore = threadCount();

    auto client = files(jumps, hop("", last, false), &connected);
    ASSERT_TRUE(connected.ok()) << connected.error.toStdString();
    const QByteArray root = makeRoot(*client, remoteRoot);
    const QString source = dir.filePath(QStringLiteral("c.bin"));
    ASSERT_TRUE(writeFile(source, randomBytes(160 * kMiB)));
    const QByteArray remote = joinRemote(root, "c.bin");
    ASSERT_EQ(settle(*client, client->enqueue({Direction::Upload, source, remote, ConflictChoice::Ask})).status,
              Status::Done);

    const QByteArray second = joinRemote(root, "c2.bin");
    const quint64 up = client->enqueue({Direction::Upload, source, second, ConflictChoice::Ask});
    ASSERT_TRUE(spinUntil([&] { return stateOf(*client, up).doneBytes > 0; }, 120000));
    client->cancel(up);
    EXPECT_EQ(settle(*client, up).status, Status::Cancelled);
    EXPECT_FALSE(awaitTask(client->stat(second + NativeSftpClient::kPartSuffix)).exists);
    EXPECT_FALSE(awaitTask(client->stat(second)).exists);

    const QString target = dir.filePath(QStringLiteral("c-down.bin"));
    const quint64 down = client->enqueue({Direction::Download, target, remote, ConflictChoice::Ask});
    ASSERT_TRUE(spinUntil([&] { return stateOf(*client, down).doneBytes > 0; }, 120000));
    awaitTask(client->close(true));
    EXPECT_EQ(stateOf(*client, down).status, Status::Cancelled);
    EXPECT_FALSE(QFileInfo::exists(target + QLatin1String(NativeSftpClient::kPartSuffix)));
    EXPECT_FALSE(QFileInfo::exists(target));
    client.reset();
    // None left behind; a thread of the baseline (a pool thread idling out) may be gone.
    EXPECT_LE(threadCount(), threadsBefore);
}
