// SFTP figures against OpenSSH's `sftp` client, both talking to the same private sshd
// (internal-sftp, one cipher) on loopback in the same run. Every figure is the wall
// time of a fresh client from sign-in to the end of the work, the best of three runs
// each, ours and theirs alternating:
//   download, upload   one 512 MiB file
//   tree down, up      a folder of 2,000 files of 4 KiB
//   listing            a folder of 20,000 entries, read whole
// Each figure ends in a line `bench <name>: <value> <unit> (<ratio>x <reference>)`,
// the ratio being the reference's time over ours (above 1: we are faster).
#include "ssh/known_hosts.h"
#include "ssh/native_sftp_client.h"
#include "ssh/ssh_key_generator.h"
#include "support/sshd_fixture.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <functional>

using namespace velmor;
using namespace velmor::test;

namespace {

// The variable sets the size in MiB, so 64 gives 67108864 bytes. Qt returns 0 for a variable that
// is unset or not a number, so these cases, like negative values, fall back to 512 MiB.
const qint64 kFileSize = qEnvironmentVariableIntValue("VELMOR_BENCH_SFTP_MIB") > 0
                             ? qEnvironmentVariableIntValue("VELMOR_BENCH_SFTP_MIB") * 1048576LL
                             : 512LL * 1048576;
// Set on both ends, in the sshd configuration and in the arguments of the OpenSSH tools, so both
// clients pay for the same encryption.
const char* const kCipher = "aes256-gcm@openssh.com";

// Holds what both sides share: the server, the key, and a remote folder that setUp() makes and
// tearDown() removes. The timing methods keep no connection between calls; each signs in anew.
struct Bench {
    SshdFixture sshd;
    QTemporaryDir dir;
    QString keyPath;
    GeneratedSshKey key;
    std::shared_ptr<KnownHosts> knownHosts;
    QByteArray remoteRoot; // below the test user's home

    SshBackendConfig config() const {
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.privateKey = key.privateKeyText;
        return c;
    }

    // Shared by `sftp` and `ssh`. The user's own configuration, other keys and known hosts are
    // left out, so the run does not depend on the machine's setup, and BatchMode makes a missing
    // credential fail instead of waiting for an answer.
    QStringList baseArgs() const {
        return {QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-i"), keyPath,
                QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"),
                QStringLiteral("BatchMode=yes"), QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-c"),
                QString::fromLatin1(kCipher)};
    }

    // Seconds of one `sftp -b` run of `commands`; negative on failure.
    double timeSftp(const QString& commands) const {
        // One batch file is rewritten for each run. It is closed, and so fully written, before the
        // clock starts.
        const QString batch = dir.filePath(QStringLiteral("batch.txt"));
        QFile f(batch);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(commands.toUtf8());
        f.close();
        QProcess p;
        // The output is thrown away, so printing a listing of 20,000 lines does not wait on a
        // reader.
        p.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        // Started before the process, so program start and sign-in are in the figure, matching
        // timeOurs(), which starts its clock before the client is made.
        t.start();
        p.start(QStandardPaths::findExecutable(QStringLiteral("sftp")),
                baseArgs() + QStringList{QStringLiteral("-q"), QStringLiteral("-b"), batch, QStringLiteral("-P"),
                                         QString::number(sshd.port()),
                                         QStringLiteral("%1@%2").arg(sshd.user(), sshd.host())});
        // Covers a program that does not start, one that runs longer than 20 minutes and one that
        // reports an error; none of them may count as a time.
        if (!p.waitForFinished(1200000) || p.exitCode() != 0) {
            std::fprintf(stderr, "sftp failed: %s\n", p.readAllStandardError().constData());
            return -1;
        }
        return t.nsecsElapsed() / 1e9;
    }

    // Runs a command in the test user's shell to prepare or clean up between measurements. True
    // means it ended within ten minutes with exit code 0.
    bool runSsh(const QString& command) const {
        QProcess p;
        p.start(QStandardPaths::findExecutable(QStringLiteral("ssh")),
                baseArgs() + QStringList{QStringLiteral("-p"), QString::number(sshd.port()),
                                         QStringLiteral("%1@%2").arg(sshd.user(), sshd.host()), command});
        return p.waitForFinished(600000) && p.exitCode() == 0;
    }

    std::unique_ptr<NativeSftpClient> client() const {
        NativeSftpClient::Options options;
        options.knownHosts = knownHosts;
        return std::make_unique<NativeSftpClient>(options);
    }

    // Seconds of one transfer by a fresh client, sign-in included; negative on failure.
    double timeOurs(TransferRequest request) const {
        QElapsedTimer t;
        t.start();
        auto c = client();
        if (!QCoro::waitFor(c->connect(config())).ok())
            return -1;
        // The transfer runs in the background, and its id is used below to find its state among
        // the client's transfers.
        const quint64 id = c->enqueue(request);
        TransferState state;
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            for (const TransferState& s : c->transfers())
                if (s.id == id)
                    state = s;
            // A conflict waits for a decision that nobody here would make, so it also ends the
            // loop; it is then treated as a failure because the state is not Done.
            if (state.finished() || state.status == TransferState::Status::Conflict)
                break;
        }
        // Read before close(), so closing our connection is not part of the time.
        const double seconds = t.nsecsElapsed() / 1e9;
        QCoro::waitFor(c->close(true));
        if (state.status != TransferState::Status::Done) {
            std::fprintf(stderr, "transfer failed: %s\n", qPrintable(state.error));
            return -1;
        }
        return seconds;
    }

    // Times sign-in plus one complete listing. The number of entries goes out through `count`, so
    // that the caller can check that the listing was whole.
    double timeListing(const QByteArray& path, qsizetype* count) const {
        QElapsedTimer t;
        t.start();
        auto c = client();
        if (!QCoro::waitFor(c->connect(config())).ok())
            return -1;
        const SftpListing listing = QCoro::waitFor(c->list(path));
        const double seconds = t.nsecsElapsed() / 1e9;
        *count = listing.entries.size();
        QCoro::waitFor(c->close(true));
        return listing.ok() ? seconds : -1;
    }

    bool setUp() {
        sshd.setExtraConfig({QStringLiteral("Ciphers %1").arg(QString::fromLatin1(kCipher))});
        if (!sshd.start()) {
            std::fprintf(stderr, "bench sftp: no sshd: %s\n", qPrintable(sshd.unavailableReason()));
            return false;
        }
        key = generateEd25519Key(QStringLiteral("bench"));
        sshd.addAuthorizedKey(key.publicKeyLine);
        keyPath = dir.filePath(QStringLiteral("id_ed25519"));
        QFile keyFile(keyPath);
        keyFile.open(QIODevice::WriteOnly);
        keyFile.write(key.privateKeyText.toUtf8());
        keyFile.close();
        // OpenSSH refuses a private key file that others can read, so the permissions must be
        // narrowed before the first `sftp` or `ssh` run.
        keyFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        auto c = client();
        if (!QCoro::waitFor(c->connect(config())).ok())
            return false;
        const SftpPathReply home = QCoro::waitFor(c->home());
        // A random name below the home folder keeps the run apart from other files there and from
        // other runs.
        remoteRoot = joinRemote(home.path, "velmor-bench-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8());
        const bool made = QCoro::waitFor(c->makeFolder(remoteRoot)).ok();
        QCoro::waitFor(c->close(true));
        return made;
    }

    // Signs in once more, as no client is kept between measurements, and deletes the remote folder
    // with what the run put there.
    void tearDown() {
        auto c = client();
        if (QCoro::waitFor(c->connect(config())).ok())
            QCoro::waitFor(c->remove(remoteRoot));
        QCoro::waitFor(c->close(true));
    }
};

void writeData(const QString& path, qint64 size) {
    QFile data(path);
    data.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    // A fixed start value makes the content the same on each run. It is set anew for each file, so
    // the 2,000 small files are all alike.
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < size; written += block.size()) {
        // Fills the block with pseudo-random bytes that do not compress, so compression could not
        // shorten a transfer.
        for (qsizetype i = 0; i < block.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            block[i] = char(x);
        }
        // Writes no more than is still missing. For a file of 4096 bytes, one block of 1 MiB is
        // generated and just its first 4096 bytes are written.
        data.write(block.left(qsizetype(std::min<qint64>(block.size(), size - written))));
    }
}

// Best of three for each side, alternating.
bool compare(const char* name, const char* unit, double scale, const std::function<double()>& ours,
             const std::function<double()>& theirs, const std::function<void()>& between = {}) {
    // Larger than any real time, so the first round always replaces it.
    double best = 1e300;
    double bestReference = 1e300;
    // `between` runs before each side and not after it, so both start from the same state, and
    // what the last run made is still there when compare() returns. The downloads rely on that.
    for (int round = 0; round < 3; ++round) {
        if (between)
            between();
        const double a = ours();
        if (between)
            between();
        const double b = theirs();
        // One failed run ends the comparison without a `bench` line, so a figure always rests on
        // three good rounds of both sides.
        if (a < 0 || b < 0)
            return false;
        best = std::min(best, a);
        bestReference = std::min(bestReference, b);
        std::printf("  %s round %d: ours %.3f s, sftp %.3f s\n", name, round + 1, a, b);
    }
    // With a scale, the value is an amount per second: 512 MiB in 0.8 s gives 640 MiB/s. With
    // scale 0 it is the best time in milliseconds, 800 for the same 0.8 s.
    const double value = scale > 0 ? scale / best : best * 1000;
    // Their time over ours: 1.0 s against 0.5 s prints 2.00x.
    std::printf("bench %s: %.1f %s (%.2fx sftp)\n", name, value, unit, bestReference / best);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStandardPaths::setTestModeEnabled(true);
    Bench bench;
    if (!bench.setUp())
        return 1;
    // The data must be readable by the test user, as sftp's uploads read it as us but
    // downloads land in folders the test user's files come into.
    QFile::setPermissions(bench.dir.path(), QFile::permissions(bench.dir.path()) | QFile::ReadOther | QFile::ExeOther);
    const QString local = bench.dir.filePath(QStringLiteral("data.bin"));
    writeData(local, kFileSize);
    const double mib = kFileSize / 1048576.0;
    const QByteArray remote = joinRemote(bench.remoteRoot, "data.bin");
    const QString r = QString::fromUtf8(remote);
    const QString back = bench.dir.filePath(QStringLiteral("back.bin"));
    using D = TransferRequest::Direction;
    // Each step below starts with `ok &&`, so after a failure the remaining comparisons are
    // skipped, while the clean-up at the end still runs.
    bool ok = true;

    auto removeRemote = [&](const QString& path) {
        bench.runSsh(QStringLiteral("rm -rf '%1'").arg(path));
    };
    // The remote file is removed before each upload, so both sides create it anew. The copy from
    // the last round stays and is the source for the download.
    ok = ok && compare(
                   "sftp upload", "MiB/s", mib,
                   [&] { return bench.timeOurs({D::Upload, local, remote, ConflictChoice::Overwrite}); },
                   [&] { return bench.timeSftp(QStringLiteral("put %1 %2\n").arg(local, r)); },
                   [&] { removeRemote(r); });
    ok = ok && compare(
                   "sftp download", "MiB/s", mib,
                   [&] { return bench.timeOurs({D::Download, back, remote, ConflictChoice::Overwrite}); },
                   [&] { return bench.timeSftp(QStringLiteral("get %1 %2\n").arg(r, back)); },
                   [&] { QFile::remove(back); });

    // 2,000 files of 4 KiB in 20 folders.
    const QString tree = bench.dir.filePath(QStringLiteral("tree"));
    // i % 20 spreads the files evenly, 100 to a folder; file 25, for example, becomes d5/f25.dat.
    // Making them is not timed.
    for (int i = 0; i < 2000; ++i) {
        const QString folder = QStringLiteral("%1/d%2").arg(tree).arg(i % 20);
        QDir().mkpath(folder);
        writeData(QStringLiteral("%1/f%2.dat").arg(folder).arg(i), 4096);
    }
    const QByteArray remoteTree = joinRemote(bench.remoteRoot, "tree");
    const QString rt = QString::fromUtf8(remoteTree);
    const QString treeBack = bench.dir.filePath(QStringLiteral("tree-back"));
    // Scale 0 selects milliseconds. The remote tree is deleted before each run, so both sides have
    // to create its folders too, and the last one uploaded is what the tree download reads.
    ok = ok && compare(
                   "sftp tree upload", "ms", 0,
                   [&] { return bench.timeOurs({D::Upload, tree, remoteTree, ConflictChoice::Overwrite}); },
                   [&] { return bench.timeSftp(QStringLiteral("put -r %1 %2\n").arg(tree, rt)); },
                   [&] { removeRemote(rt); });
    ok = ok && compare(
                   "sftp tree download", "ms", 0,
                   [&] { return bench.timeOurs({D::Download, treeBack, remoteTree, ConflictChoice::Overwrite}); },
                   [&] { return bench.timeSftp(QStringLiteral("get -r %1 %2\n").arg(rt, treeBack)); },
                   [&] { QDir(treeBack).removeRecursively(); });

    // 20,000 entries, made on the server by a shell.
    const QByteArray big = joinRemote(bench.remoteRoot, "many");
    const QString rb = QString::fromUtf8(big);
    // One shell command makes the empty files 00001 to 20000, which spares a request per file over
    // SFTP. If it fails, the listing is not measured.
    ok = ok && bench.runSsh(QStringLiteral("mkdir -p '%1' && cd '%1' && seq -w 1 20000 | xargs touch").arg(rb));
    qsizetype count = 0;
    // Nothing has to be reset between these runs, as listing a folder does not change it.
    ok = ok && compare(
                   "sftp listing 20000", "ms", 0, [&] { return bench.timeListing(big, &count); },
                   [&] { return bench.timeSftp(QStringLiteral("ls -l %1\n").arg(rb)); });
    // A listing that stopped early would look fast, so the run counts as good only when our client
    // saw each of the 20,000 entries.
    if (count != 20000) {
        std::fprintf(stderr, "listing held %lld entries\n", (long long)count);
        ok = false;
    }
    // Reached after failed comparisons as well, so the remote folder is not left behind by them.
    bench.tearDown();
    return ok ? 0 : 1;
}
