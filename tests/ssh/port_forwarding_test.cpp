// Port forwards of NativeSshSession against a real OpenSSH sshd on loopback: every kind
// carrying data both ways over many connections at once, a busy port, forwards held
// back until asked for, a server that refuses forwarding, a slow side held back with
// bounded buffering, and the SOCKS request parser.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "ssh/port_forwarder.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velmor;
using namespace velmor::test;
using Kind = SshForward::Kind;
using State = SshForwardStatus::State;

namespace {

// ---- plain sockets for the test's own ends ----------------------------------------

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readExactly(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

QByteArray readToEnd(int fd) {
    QByteArray all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, int(n));
    return all;
}

// A stream socket connected to host:port (IPv4 or IPv6 literal), or -1.
int connectTo(const char* host, int port) {
    sockaddr_storage address{};
    socklen_t size = 0;
    int family = AF_INET;
    if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        size = sizeof(sockaddr_in);
    } else {
        family = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        inet_pton(AF_INET6, host, &a->sin6_addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        size = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(family, SOCK_STREAM, 0);
    timeval timeout{60, 0}; // a hang fails the test instead of blocking it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Listens on a loopback address; port 0 picks a free one.
int listenOn(const char* host, int* port) {
    const bool v6 = QByteArray(host).contains(':');
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t size;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host, &a->sin6_addr);
        a->sin6_port = htons(uint16_t(*port));
        size = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host, &a->sin_addr);
        a->sin_port = htons(uint16_t(*port));
        size = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 256) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// An echo server: every connection gets back what it sent, and end of stream after
// the client's end of stream; one thread per connection.
class EchoServer {
public:
    explicit EchoServer(const char* host) {
        _fd = listenOn(host, &_port);
        if (_fd >= 0)
            _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer() {
        _stopping = true;
        if (_fd >= 0)
            ::shutdown(_fd, SHUT_RDWR);
        if (_acceptor.joinable())
            _acceptor.join();
        ::close(_fd);
        std::lock_guard guard(_lock);
        for (std::thread& t : _workers)
            t.join();
    }
    bool ok() const { return _fd >= 0; }
    int port() const { return _port; }
    int connections() const { return _connections.load(); }

private:
    void acceptLoop() {
        for (;;) {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0 || _stopping) {
                if (c >= 0)
                    ::close(c);
                return;
            }
            ++_connections;
            std::lock_guard guard(_lock);
            _workers.emplace_back([c] {
                char buffer[32768];
                ssize_t n;
                while ((n = ::recv(c, buffer, sizeof buffer, 0)) > 0)
                    if (!sendAll(c, buffer, size_t(n)))
                        break;
                ::shutdown(c, SHUT_WR);
                ::close(c);
            });
        }
    }

    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connections{0};
    std::thread _acceptor;
    std::mutex _lock;
    std::vector<std::thread> _workers;
};

// Sends `payload` on a connected socket while reading everything back, then checks it
// came back whole and that the end of stream arrived after it.
bool roundTrip(int fd, const QByteArray& payload) {
    if (fd < 0)
        return false;
    std::thread writer([&] {
        sendAll(fd, payload.constData(), size_t(payload.size()));
        ::shutdown(fd, SHUT_WR);
    });
    const QByteArray back = readToEnd(fd);
    writer.join();
    ::close(fd);
    return back == payload;
}

QByteArray randomBytes(int size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// One end of a flow-control run. The producer sends `total` random bytes as fast as the
// other side takes them, then its end of stream; the consumer reads nothing until
// released, then everything, and hashes it. Small socket buffers on the test's own
// ends keep the kernel from absorbing what flow control should hold back.
struct StreamEnds {
    static constexpr qint64 kTotal = 128LL * 1024 * 1024;

    static void shrinkBuffers(int fd) {
        const int size = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        timeval timeout{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    void produce(int fd) {
        QRandomGenerator generator(7);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray chunk(64 * 1024, Qt::Uninitialized);
        for (qint64 at = 0; at < kTotal; at += chunk.size()) {
            generator.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
            hash.addData(chunk);
            if (!sendAll(fd, chunk.constData(), size_t(chunk.size())))
                return;
            sent += chunk.size();
            lastProgress = clock.elapsed();
        }
        sentHash = hash.result();
        ::shutdown(fd, SHUT_WR);
    }

    void consume(int fd) {
        while (!released)
            std::this_thread::yield();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            hash.addData(QByteArrayView(buffer, n));
            received += n;
        }
        receivedHash = hash.result();
    }

    // The producer has made no progress for a while: everything between the ends is full.
    bool producerStalled() const { return sent > 0 && clock.elapsed() - lastProgress > 500; }

    QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    std::atomic<qint64> sent{0};
    std::atomic<qint64> lastProgress{0};
    std::atomic<bool> released{false};
    qint64 received = 0;
    QByteArray sentHash;
    QByteArray receivedHash;
};

bool hasIpv6Loopback() {
    int port = 0;
    const int fd = listenOn("::1", &port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QByteArray socks5Connect(const QByteArray& addressPart, int port) {
    QByteArray request("\x05\x01\x00", 3);
    request += addressPart;
    request += char(port >> 8);
    request += char(port & 0xff);
    return request;
}

// A SOCKS handshake on `fd`; true when the proxy reported success.
bool socksHandshake(int fd, int version, const QByteArray& request) {
    if (fd < 0)
        return false;
    if (version == 5) {
        char answer[2];
        if (!sendAll(fd, "\x05\x01\x00", 3) || !readExactly(fd, answer, 2) || answer[0] != 5 || answer[1] != 0)
            return false;
        char reply[10];
        return sendAll(fd, request.constData(), size_t(request.size())) && readExactly(fd, reply, 10) &&
               reply[0] == 5 && reply[1] == 0;
    }
    char reply[8];
    return sendAll(fd, request.constData(), size_t(request.size())) && readExactly(fd, reply, 8) &&
           reply[0] == 0 && reply[1] == 0x5a;
}

// ---- the session ------------------------------------------------------------------

struct ForwardingSession {
    explicit ForwardingSession(SshdFixture& sshd, QList<SshForward> forwards) {
        NativeSshSession::Options options;
        options.knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        session = std::make_unique<NativeSshSession>(options);
        recorder.attach(session.get());
        statuses = QList<SshForwardStatus>(forwards.size());
        QObject::connect(session.get(), &SshSession::forwardStatus, session.get(),
                         [this](int index, const SshForwardStatus& status) { statuses[index] = status; });
        SshBackendConfig c;
        c.target = {sshd.host(), sshd.port(), sshd.user()};
        c.credentials.password = sshd.password();
        c.forwards = std::move(forwards);
        QCoro::waitFor(session->connect(c));
    }
    ~ForwardingSession() {
        if (session)
            QCoro::waitFor(session->close());
    }
    bool connected() const { return recorder.events.contains(QStringLiteral("connected")); }
    bool waitSettled(int index) {
        return spinUntil([&] { return statuses[index].state == State::Active || statuses[index].state == State::Failed; },
                         60000);
    }
    // Whether the shell still answers.
    bool shellAnswers() {
        session->write("echo still-$((40+2))\n");
        return recorder.waitForOutput("still-42", 60000);
    }
    // Runs `work` on another thread while this one keeps the session's reports coming.
    template <typename F>
    void whileSpinning(F work) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            work();
            done = true;
        });
        spinUntil([&] { return done.load(); }, 600000);
        t.join();
    }

    QTemporaryDir dir;
    std::unique_ptr<NativeSshSession> session;
    SessionRecorder recorder;
    QList<SshForwardStatus> statuses;
};

class PortForwardingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd = new SshdFixture;
        sshd->setExtraConfig({QStringLiteral("AllowTcpForwarding yes")});
        started = sshd->start();
    }
    static void TearDownTestSuite() {
        delete sshd;
        sshd = nullptr;
    }
    void SetUp() override { VELMOR_REQUIRE_PEER(started, sshd->unavailableReason()); }

    static SshdFixture* sshd;
    static bool started;
};

SshdFixture* PortForwardingTest::sshd = nullptr;
bool PortForwardingTest::started = false;

} // namespace

// Each kind with 24 connections at once, each sending 1 MiB (four times what a
// connection may hold per direction) and reading it back; the shell keeps working.
TEST_F(PortForwardingTest, EveryKindCarriesDataBothWaysOverManyConnectionsAtOnce) {
    EchoServer echo("127.0.0.1");
    ASSERT_TRUE(echo.ok());
    const bool v6 = hasIpv6Loopback();
    std::unique_ptr<EchoServer> echo6;
    if (v6)
        echo6 = std::make_unique<EchoServer>("::1");

    ForwardingSession f(*sshd, {
                                   {Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), echo.port()},
                                   {Kind::Remote, {}, 0, QStringLiteral("127.0.0.1"), echo.port()},
                                   {Kind::Dynamic, {}, 0, {}, 0},
                               });
    ASSERT_TRUE(f.connected()) << f.recorder.events.join(QStringLiteral(", "));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.waitSettled(i)) << i;
        ASSERT_EQ(f.statuses[i].state, State::Active) << i << " " << f.statuses[i].message;
        ASSERT_GT(f.statuses[i].boundPort, 0);
    }
    const int localPort = f.statuses[0].boundPort;
    const int remotePort = f.statuses[1].boundPort;
    const int socksPort = f.statuses[2].boundPort;

    struct Route {
        const char* name;
        std::function<int()> open; // a connected socket, past any SOCKS handshake, or -1
    };
    const auto socks = [socksPort](int version, QByteArray request) {
        return [socksPort, version, request] {
            const int fd = connectTo("127.0.0.1", socksPort);
            if (!socksHandshake(fd, version, request)) {
                if (fd >= 0)
                    ::close(fd);
                return -1;
            }
            return fd;
        };
    };
    const int port = echo.port();
    const QByteArray portBytes = QByteArray(1, char(port >> 8)) + char(port & 0xff);
    std::vector<Route> routes = {
        {"local", [localPort] { return connectTo("127.0.0.1", localPort); }},
        {"remote", [remotePort] { return connectTo("127.0.0.1", remotePort); }},
        {"socks5 IPv4", socks(5, socks5Connect(QByteArray("\x01\x7f\x00\x00\x01", 5), port))},
        {"socks5 name", socks(5, socks5Connect(QByteArray("\x03\x09localhost", 11), port))},
        {"socks4", socks(4, QByteArray("\x04\x01", 2) + portBytes + QByteArray("\x7f\x00\x00\x01user\x00", 9))},
        {"socks4a", socks(4, QByteArray("\x04\x01", 2) + portBytes +
                                 QByteArray("\x00\x00\x00\x01\x00localhost\x00", 15))},
    };
    if (v6) {
        const int port6 = echo6->port();
        QByteArray address("\x04", 1);
        address += QByteArray(15, '\0') + '\x01';
        routes.push_back({"socks5 IPv6", socks(5, socks5Connect(address, port6))});
    }

    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        constexpr int kConnections = 24;
        std::atomic<int> good{0};
        f.whileSpinning([&] {
            std::vector<std::thread> clients;
            for (int c = 0; c < kConnections; ++c)
                clients.emplace_back([&, c] {
                    if (roundTrip(route.open(), randomBytes(1024 * 1024, quint32(c + 1))))
                        ++good;
                });
            for (std::thread& t : clients)
                t.join();
        });
        EXPECT_EQ(good.load(), kConnections);
        // Every connection's channel is closed again once both ends are done.
        EXPECT_TRUE(spinUntil([&] {
            return f.statuses[0].connections == 0 && f.statuses[1].connections == 0 && f.statuses[2].connections == 0;
        }));
    }
    EXPECT_TRUE(f.shellAnswers());
}

// A slow side holds the other back instead of filling memory: while one end of a local
// forward takes nothing, the other sends 128 MiB; the program holds at most its cap per
// connection and direction and the sender is stopped long before the end. Once the
// slow end reads again, every byte arrives intact. Both directions.
TEST_F(PortForwardingTest, ASlowSideIsHeldBackWithBoundedBuffering) {
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "the local client reads slowly" : "the forward's target reads slowly");
        int targetPort = 0;
        const int listener = listenOn("127.0.0.1", &targetPort);
        ASSERT_GE(listener, 0);
        ForwardingSession f(*sshd, {{Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), targetPort}});
        ASSERT_TRUE(f.waitSettled(0));
        ASSERT_EQ(f.statuses[0].state, State::Active) << f.statuses[0].message;

        StreamEnds ends;
        int client = -1;
        int target = -1;
        std::thread opener([&] {
            client = connectTo("127.0.0.1", f.statuses[0].boundPort);
            target = ::accept(listener, nullptr, nullptr);
        });
        ASSERT_TRUE(spinUntil([&] { return f.statuses[0].connections == 1; }, 60000));
        opener.join();
        ::close(listener);
        ASSERT_GE(client, 0);
        ASSERT_GE(target, 0);
        StreamEnds::shrinkBuffers(client);
        StreamEnds::shrinkBuffers(target);
        const int producer = download ? target : client;
        const int consumer = download ? client : target;
        std::thread sending([&] { ends.produce(producer); });
        std::thread receiving([&] { ends.consume(consumer); });

        const bool stalled = spinUntil(
            [&] { return f.statuses[0].mostHeld >= detail::PortForwarder::kLinkBuffer / 2 && ends.producerStalled(); },
            120000);
        EXPECT_TRUE(stalled) << "held " << f.statuses[0].mostHeld << ", sent " << ends.sent.load();
        EXPECT_LE(f.statuses[0].mostHeld, detail::PortForwarder::kLinkBuffer);
        EXPECT_LT(ends.sent.load(), StreamEnds::kTotal / 2);

        ends.released = true;
        f.whileSpinning([&] {
            sending.join();
            receiving.join();
        });
        EXPECT_EQ(ends.sent.load(), StreamEnds::kTotal);
        EXPECT_EQ(ends.received, StreamEnds::kTotal);
        EXPECT_EQ(ends.receivedHash.toHex(), ends.sentHash.toHex());
        EXPECT_LE(f.statuses[0].mostHeld, detail::PortForwarder::kLinkBuffer);
        ::close(client);
        ::close(target);
        EXPECT_TRUE(spinUntil([&] { return f.statuses[0].connections == 0; }, 60000));
    }
}

// A port taken by another program fails only that forward, with a sentence saying so;
// the others start and the shell runs.
TEST_F(PortForwardingTest, BusyPortFailsOnlyThatForward) {
    int busyPort = 0;
    const int busy = listenOn("127.0.0.1", &busyPort);
    ASSERT_GE(busy, 0);
    EchoServer echo("127.0.0.1");
    ForwardingSession f(*sshd, {
                                   {Kind::Local, {}, busyPort, QStringLiteral("127.0.0.1"), echo.port()},
                                   {Kind::Dynamic, QStringLiteral("127.0.0.1"), busyPort, {}, 0},
                                   {Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), echo.port()},
                               });
    ASSERT_TRUE(f.connected()) << f.recorder.events.join(QStringLiteral(", "));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(f.waitSettled(i));
    const QString expected = QStringLiteral("Port %1 on 127.0.0.1 is already in use by another program.").arg(busyPort);
    EXPECT_EQ(f.statuses[0].state, State::Failed);
    EXPECT_EQ(f.statuses[0].message, expected);
    EXPECT_EQ(f.statuses[1].message, expected);
    EXPECT_EQ(f.statuses[2].state, State::Active);
    bool carried = false;
    f.whileSpinning([&] { carried = roundTrip(connectTo("127.0.0.1", f.statuses[2].boundPort), "ping"); });
    EXPECT_TRUE(carried);
    EXPECT_TRUE(f.shellAnswers());
    ::close(busy);
}

// A held forward (another session serves its port) reports nothing and listens nowhere
// until startForward(); then it starts in the running connection like any other, a
// local one on its port here and a remote one on the server. Asking for a forward that
// is not held, or that does not exist, changes nothing.
TEST_F(PortForwardingTest, HeldForwardsStartOnlyWhenAskedInTheRunningSession) {
    EchoServer echo("127.0.0.1");
    int localPort = 0;
    ::close(listenOn("127.0.0.1", &localPort));
    SshForward local{Kind::Local, {}, localPort, QStringLiteral("127.0.0.1"), echo.port()};
    SshForward remote{Kind::Remote, QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1"), echo.port()};
    local.held = remote.held = true;
    const SshForward started{Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), echo.port()};
    QList<int> reports(3, 0); // outlives the session, which reports as it closes
    ForwardingSession f(*sshd, {local, remote, started});
    ASSERT_TRUE(f.connected()) << f.recorder.events.join(QStringLiteral(", "));
    QObject::connect(f.session.get(), &SshSession::forwardStatus, f.session.get(),
                     [&](int index, const SshForwardStatus&) { ++reports[index]; });
    ASSERT_TRUE(f.waitSettled(2));
    EXPECT_TRUE(f.shellAnswers());
    EXPECT_EQ(reports[0], 0);
    EXPECT_EQ(reports[1], 0);
    const int early = connectTo("127.0.0.1", localPort);
    EXPECT_LT(early, 0) << "a held forward listens";
    if (early >= 0)
        ::close(early);

    for (const int index : {2, 7, -1, 0, 1})
        f.session->startForward(index);
    ASSERT_TRUE(f.waitSettled(0));
    ASSERT_TRUE(f.waitSettled(1));
    EXPECT_EQ(f.statuses[0].state, State::Active);
    EXPECT_EQ(f.statuses[1].state, State::Active);
    EXPECT_EQ(f.statuses[0].boundPort, localPort);
    EXPECT_GT(f.statuses[1].boundPort, 0);
    bool carried = false;
    f.whileSpinning([&] {
        carried = roundTrip(connectTo("127.0.0.1", localPort), "through the local one") &&
                  roundTrip(connectTo("127.0.0.1", f.statuses[1].boundPort), "through the remote one");
    });
    EXPECT_TRUE(carried);
    EXPECT_TRUE(f.shellAnswers());
}

// The session's end stops every forward: its port no longer takes connections.
TEST_F(PortForwardingTest, ClosingTheSessionStopsItsForwards) {
    EchoServer echo("127.0.0.1");
    auto f = std::make_unique<ForwardingSession>(
        *sshd, QList<SshForward>{{Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), echo.port()}});
    ASSERT_TRUE(f->waitSettled(0));
    const int port = f->statuses[0].boundPort;
    QCoro::waitFor(f->session->close());
    spinUntil([&] { return f->statuses[0].state == State::Stopped; });
    EXPECT_EQ(f->statuses[0].state, State::Stopped);
    const int fd = connectTo("127.0.0.1", port);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
}

// A server with forwarding turned off: both kinds say so in a sentence, a client of
// the local forward is simply closed, and the shell goes on.
TEST(PortForwardingRefusedTest, RefusedForwardsSayWhyAndKeepTheShell) {
    SshdFixture sshd;
    sshd.setExtraConfig({QStringLiteral("AllowTcpForwarding no")});
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
    EchoServer echo("127.0.0.1");
    ForwardingSession f(sshd, {
                                  {Kind::Local, {}, 0, QStringLiteral("127.0.0.1"), echo.port()},
                                  {Kind::Remote, {}, 0, QStringLiteral("127.0.0.1"), echo.port()},
                              });
    ASSERT_TRUE(f.connected()) << f.recorder.events.join(QStringLiteral(", "));
    ASSERT_TRUE(f.waitSettled(0));
    ASSERT_TRUE(f.waitSettled(1));
    EXPECT_EQ(f.statuses[1].state, State::Failed);
    EXPECT_EQ(f.statuses[1].message,
              "The server refused to listen on localhost:0: port forwarding is not allowed there, or the port is in use.");
    // The listener is up; the server refuses each channel.
    EXPECT_EQ(f.statuses[0].state, State::Active);
    QByteArray back = "unset";
    f.whileSpinning([&] {
        const int fd = connectTo("127.0.0.1", f.statuses[0].boundPort);
        back = fd < 0 ? QByteArray("no connection") : readToEnd(fd);
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_EQ(back, QByteArray());
    ASSERT_TRUE(spinUntil([&] { return f.statuses[0].state == State::Failed; }));
    EXPECT_EQ(f.statuses[0].message, "The server refused the forward: port forwarding is not allowed there.");
    EXPECT_EQ(echo.connections(), 0);
    EXPECT_TRUE(f.shellAnswers());
}

TEST(SocksParser, RequestsOfEveryVersion) {
    using Step = detail::PortForwarder::SocksStep;
    struct Case {
        const char* name;
        QByteArray in;
        bool greeted;
        Step::Kind kind;
        QByteArray host;
        int port;
        int consumed;
    };
    const Case cases[] = {
        {"empty", {}, false, Step::Kind::NeedMore, {}, 0, 0},
        {"v5 greeting", QByteArray("\x05\x02\x02\x00", 4), false, Step::Kind::Greeting, {}, 0, 4},
        {"v5 greeting cut", QByteArray("\x05\x02\x02", 3), false, Step::Kind::NeedMore, {}, 0, 0},
        {"v5 without no-auth", QByteArray("\x05\x01\x02", 3), false, Step::Kind::Invalid, {}, 0, 3},
        {"v5 IPv4", QByteArray("\x05\x01\x00\x01\x0a\x00\x00\x05\x00\x16", 10), true, Step::Kind::Connect,
         "10.0.0.5", 22, 10},
        {"v5 name", QByteArray("\x05\x01\x00\x03\x02" "db\x15\x38", 9), true, Step::Kind::Connect, "db", 5432, 9},
        {"v5 name cut", QByteArray("\x05\x01\x00\x03\x05" "db", 7), true, Step::Kind::NeedMore, {}, 0, 0},
        {"v5 IPv6", QByteArray("\x05\x01\x00\x04", 4) + QByteArray(15, '\0') + QByteArray("\x01\x00\x50", 3), true,
         Step::Kind::Connect, "0:0:0:0:0:0:0:1", 80, 22},
        {"v5 BIND", QByteArray("\x05\x02\x00\x01\x0a\x00\x00\x05\x00\x16", 10), true, Step::Kind::Invalid, {}, 0, 0},
        {"v5 odd address type", QByteArray("\x05\x01\x00\x09\x00", 5), true, Step::Kind::Invalid, {}, 0, 0},
        {"v4", QByteArray("\x04\x01\x00\x50\x7f\x00\x00\x01me\x00", 11), false, Step::Kind::Connect, "127.0.0.1", 80,
         11},
        {"v4a", QByteArray("\x04\x01\x01\xbb\x00\x00\x00\x07\x00host.example\x00", 22), false, Step::Kind::Connect,
         "host.example", 443, 22},
        {"v4a cut", QByteArray("\x04\x01\x01\xbb\x00\x00\x00\x07\x00host", 13), false, Step::Kind::NeedMore, {}, 0, 0},
        {"v4 BIND", QByteArray("\x04\x02\x00\x50\x7f\x00\x00\x01\x00", 9), false, Step::Kind::Invalid, {}, 0, 0},
        {"other version", QByteArray("GET / HTTP/1.1\r\n"), false, Step::Kind::Invalid, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Step step = detail::PortForwarder::parseSocks(c.in, c.greeted);
        EXPECT_EQ(int(step.kind), int(c.kind));
        if (c.kind == Step::Kind::Connect) {
            EXPECT_EQ(step.host, c.host);
            EXPECT_EQ(step.port, c.port);
        }
        if (c.kind != Step::Kind::NeedMore && c.consumed) {
            EXPECT_EQ(step.consumed, c.consumed);
        }
    }
}
