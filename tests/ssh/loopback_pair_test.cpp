// The loopback socket pair (the wake-up and stream pairs of the SSH worker on Windows,
// which carry the jump hosts' and the agent's relays): a local process that connects
// to the pair's temporary listener before this side does never gets an end of the
// pair. Its connection is closed, and the two ends still reach each other.
#include "ssh/net_socket.h"
#include "support/loopback_socket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace net = velmor::detail::net;
using velmor::test::LoopbackSocket;

namespace {

bool readable(socket_t s, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, timeoutMs) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
#endif
}

// Up to `size` bytes that arrive on the non-blocking `s` within a few seconds.
QByteArray receive(socket_t s, qsizetype size) {
    QByteArray got;
    const QDeadlineTimer deadline(5000);
    while (got.size() < size && readable(s, int(std::max<qint64>(deadline.remainingTime(), 0)))) {
        char buffer[64];
        const long n = net::receiveSome(s, buffer, sizeof buffer);
        if (n <= 0 && n != net::kWouldBlock)
            break;
        if (n > 0)
            got.append(buffer, n);
    }
    return got;
}

} // namespace

TEST(LoopbackPair, OnlyItsOwnPeerIsAccepted) {
    for (const int racers : {0, 1, 3}) {
        SCOPED_TRACE(racers);
        std::vector<LoopbackSocket> others;
        socket_t connected = net::kInvalidSocket;
        socket_t accepted = net::kInvalidSocket;
        // The others connect while the listener waits for this side's connection.
        ASSERT_TRUE(net::openLoopbackPair(connected, accepted, [&](int port) {
            for (int i = 0; i < racers; ++i)
                others.push_back(LoopbackSocket::connectTo(quint16(port)));
        }));
        for (const LoopbackSocket& other : others)
            ASSERT_TRUE(other.valid());

        ASSERT_EQ(net::sendSome(connected, "to accepted", 11), 11);
        EXPECT_EQ(receive(accepted, 11), QByteArray("to accepted"));
        ASSERT_EQ(net::sendSome(accepted, "to connected", 12), 12);
        EXPECT_EQ(receive(connected, 12), QByteArray("to connected"));
        // Turned away: end of stream (or a reset), never a byte of the pair's.
        for (const LoopbackSocket& other : others) {
            ASSERT_TRUE(other.waitReadable(5000));
            char byte = 0;
            EXPECT_LE(other.receive(&byte, 1), 0);
        }
        net::closeSocket(connected);
        net::closeSocket(accepted);
    }
}
