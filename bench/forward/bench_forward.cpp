// Forwarding figures against OpenSSH's own client, both through the same private sshd
// on loopback in the same run, same cipher:
//   local      512 MiB from a local source server through a local forward, against
//              `ssh -N -L` (MiB/s, best of 3 each)
//   socks      200 short connections (SOCKS 5 handshake, 1 KiB each way) through the
//              dynamic forward, against `ssh -N -D` (connections/s)
//   jump       connect() until "connected" through one jump host (a second sshd
//              behind the first), against `ssh -J ... true` (median of 7 each)
// Each figure ends in a line `bench <name>: <value> <unit> (<ratio>x <reference>)`.
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_key_generator.h"
#include "support/sshd_fixture.h"

#include "../bench_timing.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::test;

namespace {

using velmor::bench::median;

const qint64 kBytes = qEnvironmentVariableIntValue("VELMOR_BENCH_FORWARD_MIB") > 0
                          ? qEnvironmentVariableIntValue("VELMOR_BENCH_FORWARD_MIB") * 1048576LL
                          : 512LL * 1048576;
constexpr int kSocksConnections = 200;
const char* const kCipher = "aes256-gcm@openssh.com";

int listenLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(*port));
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool readAll(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Sends kBytes to every connection (one thread each), or echoes 1 KiB.
class Source {
public:
    explicit Source(bool echo) : _echo(echo) {
        _fd = listenLoopback(&_port);
        _thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(_fd, nullptr, nullptr);
                if (c < 0 || _stop)
                    return;
                std::thread([this, c] {
                    if (_echo) {
                        char b[1024];
                        if (readAll(c, b, sizeof b))
                            sendAll(c, b, sizeof b);
                    } else {
                        std::vector<char> block(1 << 20, 'x');
                        for (qint64 sent = 0; sent < kBytes; sent += qint64(block.size()))
                            if (!sendAll(c, block.data(), block.size()))
                                break;
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Source() {
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    int port() const { return _port; }

private:
    bool _echo;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// MiB/s of reading kBytes from a connection to `port`; negative on failure.
double drain(int port) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return -1;
    std::vector<char> buffer(1 << 20);
    qint64 got = 0;
    QElapsedTimer t;
    t.start();
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
        got += n;
    const double seconds = t.nsecsElapsed() / 1e9;
    ::close(fd);
    return got == kBytes ? double(kBytes) / 1048576.0 / seconds : -1;
}

// Connections per second of kSocksConnections SOCKS 5 round trips to the echo port.
double socksRate(int proxyPort, int echoPort) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kSocksConnections; ++i) {
        const int fd = connectLoopback(proxyPort);
        char reply[10];
        QByteArray request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        request += char(echoPort >> 8);
        request += char(echoPort & 0xff);
        char payload[1024] = {};
        if (fd < 0 || !sendAll(fd, request.constData(), 3) || !readAll(fd, reply, 2) ||
            !sendAll(fd, request.constData() + 3, size_t(request.size() - 3)) || !readAll(fd, reply, 10) ||
            reply[1] != 0 || !sendAll(fd, payload, sizeof payload) || !readAll(fd, payload, sizeof payload)) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        ::close(fd);
    }
    return kSocksConnections / (t.nsecsElapsed() / 1e9);
}

bool waitListening(int port) {
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        QThread::msleep(10);
    }
    return false;
}

int freePort() {
    int port = 0;
    const int fd = listenLoopback(&port);
    ::close(fd);
    return port;
}

struct Bench {
    SshdFixture sshd;
    SshdFixture target; // behind sshd for the jump figure (ssh refuses a jump to itself)
    QTemporaryDir dir;
    GeneratedSshKey key;
    QString keyPath;
    std::shared_ptr<KnownHosts> knownHosts;

    bool setUp() {
        sshd.setExtraConfig({QStringLiteral("Ciphers %1").arg(QString::fromLatin1(kCipher))});
        if (!sshd.start()) {
            std::fprintf(stderr, "bench forward: no sshd: %s\n", qPrintable(sshd.unavailableReason()));
            return false;
        }
        target.setExtraConfig({QStringLiteral("Ciphers %1").arg(QString::fromLatin1(kCipher))});
        if (!target.start()) {
            std::fprintf(stderr, "bench forward: no second sshd: %s\n", qPrintable(target.unavailableReason()));
            return false;
        }
        key = generateEd25519Key(QStringLiteral("bench"));
        sshd.addAuthorizedKey(key.publicKeyLine);
        target.addAuthorizedKey(key.publicKeyLine);
        keyPath = dir.filePath(QStringLiteral("id_ed25519"));
        QFile keyFile(keyPath);
        keyFile.open(QIODevice::WriteOnly);
        keyFile.write(key.privateKeyText.toUtf8());
        keyFile.close();
        keyFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        return writeSshConfig();
    }

    // Everything in a config file of its own: `ssh -J` hands only the file (-F) on to
    // the ssh it starts for the jump host.
    QStringList sshOptions() const {
        return {QStringLiteral("-q"), QStringLiteral("-F"), dir.filePath(QStringLiteral("ssh_config"))};
    }
    bool writeSshConfig() const {
        QFile f(dir.filePath(QStringLiteral("ssh_config")));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("Host *\n  IdentityFile %1\n  IdentitiesOnly yes\n  BatchMode yes\n"
                               "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                               "  ExitOnForwardFailure yes\n  Ciphers %2\n  LogLevel ERROR\n")
                    .arg(keyPath, QString::fromLatin1(kCipher))
                    .toUtf8());
        return true;
    }
    QString destination() const { return QStringLiteral("%1@%2").arg(sshd.user(), sshd.host()); }

    // `ssh -N` with the given forward, until it listens; stopped when destroyed.
    std::unique_ptr<QProcess> openSsh(const QStringList& forward, int port) const {
        auto p = std::make_unique<QProcess>();
        p->setStandardInputFile(QProcess::nullDevice());
        p->start(QStandardPaths::findExecutable(QStringLiteral("ssh")),
                 sshOptions() + forward +
                     QStringList{QStringLiteral("-N"), QStringLiteral("-p"), QString::number(sshd.port()),
                                 destination()});
        if (!p->waitForStarted(10000) || !waitListening(port))
            return nullptr;
        return p;
    }

    // A session with `forwards`, connected; statuses recorded into `status`.
    std::unique_ptr<NativeSshSession> openSession(QList<SshForward> forwards, SshForwardStatus* status) const {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        auto session = std::make_unique<NativeSshSession>(options);
        QObject::connect(session.get(), &SshSession::forwardStatus, session.get(),
                         [status](int, const SshForwardStatus& s) { *status = s; });
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.privateKey = key.privateKeyText;
        c.forwards = std::move(forwards);
        QCoro::waitFor(session->connect(c));
        for (int i = 0; i < 2000 && status->state == SshForwardStatus::State::Starting; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(5);
        }
        return status->state == SshForwardStatus::State::Active ? std::move(session) : nullptr;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Bench b;
    if (!b.setUp())
        return 1;
    int failures = 0;

    // ---- local forward throughput ----
    {
        Source source(false);
        SshForwardStatus status;
        auto session = b.openSession({{SshForward::Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), source.port()}},
                                     &status);
        const int sshPort = freePort();
        auto ssh = b.openSsh({QStringLiteral("-L"), QStringLiteral("%1:127.0.0.1:%2").arg(sshPort).arg(source.port())},
                             sshPort);
        if (!session || !ssh) {
            std::fprintf(stderr, "bench forward: could not start the local forwards\n");
            return 1;
        }
        double ours = 0, theirs = 0;
        for (int round = 0; round < 3; ++round) {
            ours = std::max(ours, drain(status.boundPort));
            theirs = std::max(theirs, drain(sshPort));
            std::printf("local round %d: forward %.1f MiB/s, ssh -L %.1f MiB/s\n", round + 1, ours, theirs);
        }
        std::printf("bench forward_local: %.1f MiB/s (%.2fx ssh -L %.1f MiB/s, %lld MiB, best of 3)\n", ours,
                    ours / theirs, theirs, kBytes / 1048576);
        failures += ours <= 0 || theirs <= 0;
        ssh->terminate();
        ssh->waitForFinished(5000);
        QCoro::waitFor(session->close());
    }

    // ---- SOCKS connections ----
    {
        Source echo(true);
        SshForwardStatus status;
        auto session = b.openSession({{SshForward::Kind::Dynamic, {}, 0, {}, 0}}, &status);
        const int sshPort = freePort();
        auto ssh = b.openSsh({QStringLiteral("-D"), QString::number(sshPort)}, sshPort);
        if (!session || !ssh) {
            std::fprintf(stderr, "bench forward: could not start the SOCKS proxies\n");
            return 1;
        }
        std::vector<double> ours, theirs;
        for (int round = 0; round < 3; ++round) {
            ours.push_back(socksRate(status.boundPort, echo.port()));
            theirs.push_back(socksRate(sshPort, echo.port()));
        }
        const double o = median(ours), t = median(theirs);
        std::printf("bench forward_socks: %.0f connections/s (%.2fx ssh -D %.0f connections/s, %d per round, "
                    "median of 3)\n",
                    o, o / t, t, kSocksConnections);
        failures += o <= 0 || t <= 0;
        ssh->terminate();
        ssh->waitForFinished(5000);
        QCoro::waitFor(session->close());
    }

    // ---- connect through one jump host ----
    {
        std::vector<double> ours, theirs;
        for (int round = 0; round < 7; ++round) {
            NativeSshSession::Options options;
            options.knownHosts = b.knownHosts;
            NativeSshSession session(options);
            bool connected = false;
            QObject::connect(&session, &SshSession::events, &session,
                             [&](const QString& e) { connected = connected || e == QLatin1String("connected"); });
            SshBackendConfig c;
            c.target = {b.target.host(), b.target.port(), b.target.user()};
            c.credentials.privateKey = b.key.privateKeyText;
            c.jumps = {SshHop{QStringLiteral("hop"), {b.sshd.host(), b.sshd.port(), b.sshd.user()}, c.credentials}};
            QElapsedTimer t;
            t.start();
            QCoro::waitFor(session.connect(c));
            ours.push_back(t.nsecsElapsed() / 1e6);
            failures += !connected;
            QCoro::waitFor(session.close());

            QProcess ssh;
            ssh.setStandardInputFile(QProcess::nullDevice());
            const QString jump = QStringLiteral("%1:%2").arg(b.destination()).arg(b.sshd.port());
            QElapsedTimer s;
            s.start();
            ssh.start(QStandardPaths::findExecutable(QStringLiteral("ssh")),
                      b.sshOptions() + QStringList{QStringLiteral("-J"), jump, QStringLiteral("-p"),
                                                   QString::number(b.target.port()), b.destination(),
                                                   QStringLiteral("true")});
            ssh.waitForFinished(60000);
            theirs.push_back(s.nsecsElapsed() / 1e6);
            if (ssh.exitCode() != 0) {
                std::fprintf(stderr, "ssh -J failed: %s\n", ssh.readAllStandardError().constData());
                ++failures;
            }
        }
        const double o = median(ours), t = median(theirs);
        std::printf("bench forward_jump_connect: %.1f ms (%.2fx ssh -J %.1f ms, median of 7)\n", o, o / t, t);
    }
    return failures == 0 ? 0 : 1;
}
