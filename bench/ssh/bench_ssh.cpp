// SSH session figures against OpenSSH's own client, both talking to the same private
// sshd on loopback in the same run:
//   throughput   `cat` of a 256 MiB file through the pty (output post-processing off)
//   connect      connect() until "connected", against `ssh -tt host true`
//   idle CPU     one connected, idle session over 30 s
//   keystroke    one byte to a remote `cat` on a raw pty until its echo is back,
//                through the session (written and received on the UI thread, as the
//                terminal does) and through `ssh -tt` driven over pipes
// Each figure ends in a line `bench <name>: <value> <unit> (<ratio>x <reference>)`.
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_key_generator.h"
#include "support/sshd_fixture.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace velmor;
using namespace velmor::test;

namespace {

// 256 MiB unless VELMOR_BENCH_SSH_MIB says otherwise (for quick trial runs).
const qint64 kFileSize = qEnvironmentVariableIntValue("VELMOR_BENCH_SSH_MIB") > 0
                             ? qEnvironmentVariableIntValue("VELMOR_BENCH_SSH_MIB") * 1048576LL
                             : 256LL * 1048576;
const char* const kCipher = "aes256-gcm@openssh.com";

// Runs the event loop (sleeping while idle) until `done` is set or the time is up.
bool runUntil(const bool& done, int timeoutMs) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    check.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    return done;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The nearest-rank percentile (0 < p <= 100).
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = size_t(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// Typed into the remote shell: a raw pty without echo, then `cat` gives back every byte
// as soon as it arrives. The marker is computed remotely so that the echoed command
// line does not contain it.
const char* const kEchoCommand = "stty raw -echo; echo rtt-$((6*7))-ready; exec cat";
const char* const kEchoReady = "rtt-42-ready";
// Samples per block; the clients take turns block by block.
constexpr int kEchoBlock = 100;
constexpr int kEchoBlocks = 10;

using SteadyClock = std::chrono::steady_clock;

double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One byte per sample, a different one each time, so a late echo is never mistaken
// for the current one.
char echoByte(int sample) {
    return char('a' + sample % 26);
}

// OpenSSH's client on pipes: `ssh -tt` gives the remote side a pty although ours are
// pipes, and the benchmark waits for each echo in poll() and read(), as a terminal's
// reader would, with nothing else to do.
class OpenSshEcho {
public:
    ~OpenSshEcho() { stop(); }

    bool start(const QString& program, const QStringList& arguments) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<QByteArray> storage{program.toLocal8Bit()};
        for (const QString& a : arguments)
            storage.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        if (rc != 0) {
            _pid = -1;
            return false;
        }
        QByteArray seen;
        char buffer[4096];
        while (!seen.contains(kEchoReady)) {
            const ssize_t n = ::read(_out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            seen.append(buffer, n);
        }
        return true;
    }

    // Milliseconds from writing one byte until it is read back; negative on failure or
    // when nothing comes within 5 s.
    double roundTrip(char byte) {
        const auto start = SteadyClock::now();
        if (::write(_in, &byte, 1) != 1)
            return -1;
        char buffer[256];
        for (;;) {
            pollfd readable{_out, POLLIN, 0};
            if (::poll(&readable, 1, 5000) != 1)
                return -1;
            const ssize_t n = ::read(_out, buffer, sizeof buffer);
            if (n <= 0)
                return -1;
            if (std::memchr(buffer, byte, size_t(n)))
                return millisecondsSince(start);
        }
    }

    void stop() {
        if (_in >= 0)
            ::close(_in);
        if (_out >= 0)
            ::close(_out);
        _in = _out = -1;
        if (_pid > 0) {
            // Raw mode leaves the remote `cat` no end-of-file: end the client instead.
            ::kill(_pid, SIGTERM);
            int status = 0;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
};

// The session the way the terminal uses it: write() on the UI thread, the echo taken
// from the `output` signal there. The wait's event loop and deadline are set up before
// the clock starts, so the figure holds the session's own path only.
class SessionEcho {
public:
    explicit SessionEcho(std::unique_ptr<NativeSshSession> session) : _session(std::move(session)) {
        _deadline.setSingleShot(true);
        QObject::connect(&_deadline, &QTimer::timeout, &_loop, &QEventLoop::quit);
        QObject::connect(_session.get(), &SshSession::output, _session.get(),
                         [this](const QByteArray& chunk) {
                             _seen.append(chunk);
                             if (_waiting && _seen.contains(_awaited))
                                 _loop.quit();
                         });
    }
    ~SessionEcho() { QCoro::waitFor(_session->close()); }

    bool start() {
        _seen.clear();
        _session->write(QByteArray(kEchoCommand) + '\n');
        return awaitText(kEchoReady, 10000);
    }

    // Milliseconds from write() until the echo is emitted; negative when none comes.
    double roundTrip(char byte) {
        _seen.clear();
        const QByteArray key(1, byte);
        _awaited = key;
        _deadline.start(5000);
        const auto start = SteadyClock::now();
        _session->write(key);
        wait();
        const double ms = millisecondsSince(start);
        return _seen.contains(key) ? ms : -1;
    }

private:
    bool awaitText(const QByteArray& text, int timeoutMs) {
        _awaited = text;
        _deadline.start(timeoutMs);
        wait();
        return _seen.contains(text);
    }

    void wait() {
        if (!_seen.contains(_awaited)) {
            _waiting = true;
            _loop.exec();
            _waiting = false;
        }
        _deadline.stop();
    }

    std::unique_ptr<NativeSshSession> _session;
    QEventLoop _loop;
    QTimer _deadline;
    QByteArray _seen;
    QByteArray _awaited;
    bool _waiting = false;
};

struct Bench {
    SshdFixture sshd;
    QTemporaryDir dir;
    QTemporaryDir dataDir; // apart from `dir`: the known-hosts file makes its folder private
    QString keyPath;
    QString dataPath;
    GeneratedSshKey key;
    std::shared_ptr<KnownHosts> knownHosts;

    QStringList sshArgs(const QStringList& remote) const {
        return QStringList{QStringLiteral("-tt"),
                           QStringLiteral("-q"),
                           QStringLiteral("-F"),
                           QStringLiteral("/dev/null"),
                           QStringLiteral("-i"),
                           keyPath,
                           QStringLiteral("-o"),
                           QStringLiteral("IdentitiesOnly=yes"),
                           QStringLiteral("-o"),
                           QStringLiteral("BatchMode=yes"),
                           QStringLiteral("-o"),
                           QStringLiteral("StrictHostKeyChecking=no"),
                           QStringLiteral("-o"),
                           QStringLiteral("UserKnownHostsFile=/dev/null"),
                           QStringLiteral("-c"),
                           QString::fromLatin1(kCipher),
                           QStringLiteral("-p"),
                           QString::number(sshd.port()),
                           QStringLiteral("%1@%2").arg(sshd.user(), sshd.host())} +
               remote;
    }

    // Wall time of one `ssh` run with its output thrown away; negative on failure.
    double timeSsh(const QStringList& remote) const {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardInputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        p.start(QStandardPaths::findExecutable(QStringLiteral("ssh")), sshArgs(remote));
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            std::fprintf(stderr, "ssh failed: %s\n", p.readAllStandardError().constData());
            return -1;
        }
        return t.nsecsElapsed() / 1e9;
    }

    SshBackendConfig config() const {
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.privateKey = key.privateKeyText;
        return c;
    }

    std::unique_ptr<NativeSshSession> connectedSession(double* seconds = nullptr) {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        auto session = std::make_unique<NativeSshSession>(options);
        bool connected = false;
        QObject::connect(session.get(), &SshSession::events, session.get(), [&](const QString& e) {
            if (e == QLatin1String("connected"))
                connected = true;
            else if (e.startsWith(QLatin1String("error:")))
                std::fprintf(stderr, "session: %s\n", qPrintable(e));
        });
        QElapsedTimer t;
        t.start();
        QCoro::waitFor(session->connect(config()));
        if (seconds)
            *seconds = t.nsecsElapsed() / 1e9;
        QObject::disconnect(session.get(), &SshSession::events, session.get(), nullptr);
        return connected ? std::move(session) : nullptr;
    }

    bool setUp() {
        sshd.setExtraConfig({QStringLiteral("Ciphers %1").arg(QString::fromLatin1(kCipher))});
        if (!sshd.start()) {
            std::fprintf(stderr, "bench ssh: no sshd: %s\n", qPrintable(sshd.unavailableReason()));
            return false;
        }
        key = generateEd25519Key(QStringLiteral("bench"));
        sshd.addAuthorizedKey(key.publicKeyLine);
        keyPath = dir.filePath(QStringLiteral("id_ed25519"));
        QFile keyFile(keyPath);
        keyFile.open(QIODevice::WriteOnly);
        keyFile.write(key.privateKeyText.toUtf8());
        keyFile.close();
        keyFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));

        // The data file must be readable by the test user.
        QFile::setPermissions(dataDir.path(),
                              QFile::permissions(dataDir.path()) | QFile::ReadOther | QFile::ExeOther);
        dataPath = dataDir.filePath(QStringLiteral("data.bin"));
        QFile data(dataPath);
        if (!data.open(QIODevice::WriteOnly))
            return false;
        QByteArray block(1 << 20, Qt::Uninitialized);
        quint64 x = 0x9E3779B97F4A7C15ull;
        for (qint64 written = 0; written < kFileSize; written += block.size()) {
            for (qsizetype i = 0; i < block.size(); ++i) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                block[i] = char(x);
            }
            data.write(block);
        }
        data.close();
        data.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        return true;
    }
};

void line(const char* name, double value, const char* unit, double ratio, const char* reference) {
    std::printf("bench %s: %.3f %s (%.2fx %s)\n", name, value, unit, ratio, reference);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStandardPaths::setTestModeEnabled(true);
    Bench bench;
    if (!bench.setUp())
        return 1;
    const double mib = kFileSize / 1048576.0;

    // Connect time: median of several runs each.
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < 7; ++i) {
        double seconds = 0;
        auto session = bench.connectedSession(&seconds);
        if (!session)
            return 1;
        QCoro::waitFor(session->close());
        ours.push_back(seconds);
        const double reference = bench.timeSsh({QStringLiteral("true")});
        if (reference < 0)
            return 1;
        theirs.push_back(reference);
    }
    const double connectOurs = median(ours) * 1000;
    const double connectTheirs = median(theirs) * 1000;
    std::printf("connect: NativeSshSession %.1f ms, ssh -tt host true %.1f ms (medians of 7)\n", connectOurs,
                connectTheirs);

    // Throughput: the same file, the same cipher, both through a pty with output
    // post-processing off so that every byte arrives unchanged. The machine is shared,
    // so the two clients take turns and each keeps its best of three rounds.
    const QString remote =
        QStringLiteral("stty -echo -opost; cat %1; echo; echo bench-$((6*7))-end").arg(bench.dataPath);
    const double sshTrue = median(theirs);
    double ourRate = 0;
    double theirRate = 0;
    for (int round = 0; round < 3; ++round) {
        std::fprintf(stderr, "round %d: ssh\n", round + 1);
        const double sshCat = bench.timeSsh({remote});
        if (sshCat < 0)
            return 1;
        theirRate = std::max(theirRate, mib / (sshCat - sshTrue));

        std::fprintf(stderr, "round %d: session\n", round + 1);
        auto session = bench.connectedSession();
        if (!session)
            return 1;
        qint64 received = 0;
        QByteArray tail;
        bool done = false;
        QObject::connect(session.get(), &SshSession::output, session.get(), [&](const QByteArray& chunk) {
            received += chunk.size();
            // The prompt may follow the marker in the same chunk.
            tail = (tail + chunk.right(512)).right(512);
            if (received > kFileSize && tail.contains("bench-42-end"))
                done = true;
        });
        QElapsedTimer t;
        t.start();
        session->write(remote.toUtf8() + "\n");
        if (!runUntil(done, 300000)) {
            std::fprintf(stderr, "bench ssh: cat did not finish (%lld bytes)\n", received);
            return 1;
        }
        const double seconds = t.nsecsElapsed() / 1e9;
        ourRate = std::max(ourRate, mib / seconds);
        std::printf("throughput round %d: NativeSshSession %.1f MiB/s, ssh %.1f MiB/s (%.2f s minus %.2f s "
                    "set-up), cipher %s\n",
                    round + 1, mib / seconds, mib / (sshCat - sshTrue), sshCat - sshTrue, sshTrue, kCipher);
        QCoro::waitFor(session->close());
    }

    // Idle CPU of the whole process while one session sits connected.
    auto idle = bench.connectedSession();
    if (!idle)
        return 1;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer idleTimer;
    idleTimer.start();
    {
        // Nothing but the session's own work wakes the process meanwhile.
        QEventLoop loop;
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double idlePercent = 100.0 * (cpu(after) - cpu(before)) / (idleTimer.nsecsElapsed() / 1e9);
    std::printf("idle: %.3f%% of a core over %.1f s (process total, session connected)\n", idlePercent,
                idleTimer.nsecsElapsed() / 1e9);
    QCoro::waitFor(idle->close());

    // Keystroke round trip: both clients connected at once, taking turns block by block.
    std::vector<double> echoOurs;
    std::vector<double> echoTheirs;
    {
        auto connected = bench.connectedSession();
        if (!connected)
            return 1;
        SessionEcho session(std::move(connected));
        OpenSshEcho ssh;
        if (!session.start() || !ssh.start(QStandardPaths::findExecutable(QStringLiteral("ssh")),
                                           bench.sshArgs({QString::fromLatin1(kEchoCommand)}))) {
            std::fprintf(stderr, "bench ssh: the remote cat did not start\n");
            return 1;
        }
        for (int block = 0; block < kEchoBlocks; ++block) {
            for (int i = 0; i < kEchoBlock; ++i) {
                const double ms = ssh.roundTrip(echoByte(i));
                if (ms < 0) {
                    std::fprintf(stderr, "bench ssh: no echo through ssh\n");
                    return 1;
                }
                echoTheirs.push_back(ms);
            }
            for (int i = 0; i < kEchoBlock; ++i) {
                const double ms = session.roundTrip(echoByte(i));
                if (ms < 0) {
                    std::fprintf(stderr, "bench ssh: no echo through the session within 5 s\n");
                    return 1;
                }
                echoOurs.push_back(ms);
            }
        }
    }
    const double echoMedian = median(echoOurs);
    const double echoReference = median(echoTheirs);
    const double echoP99 = percentile(echoOurs, 99);
    const double echoReferenceP99 = percentile(echoTheirs, 99);
    std::printf("keystroke round trip (%zu samples each, cipher %s): NativeSshSession median %.3f ms, "
                "p99 %.3f ms; ssh -tt median %.3f ms, p99 %.3f ms; ratios %.2fx median, %.2fx p99\n",
                echoOurs.size(), kCipher, echoMedian, echoP99, echoReference, echoReferenceP99,
                echoMedian / echoReference, echoP99 / echoReferenceP99);

    line("ssh_cat_throughput", ourRate, "MiB/s", ourRate / theirRate, "OpenSSH ssh");
    line("ssh_connect_time", connectOurs, "ms", connectOurs / connectTheirs, "OpenSSH ssh -tt host true");
    line("ssh_idle_cpu", idlePercent, "%core", idlePercent / 1.0, "goal 1% of a core");
    line("ssh_keystroke_rtt", echoMedian, "ms", echoMedian / echoReference, "OpenSSH ssh");
    return 0;
}
