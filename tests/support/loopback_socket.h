#pragma once
// A raw TCP socket on 127.0.0.1, the same on POSIX and Winsock, for the tests that need
// what QTcpServer hides: a full accept queue, a listener served by a thread without an
// event loop, a socket handed over to libssh. Blocking unless said otherwise; closed
// when the object goes away unless released.

#include <QtGlobal>
#include <cstdint>

namespace velmor::test {

class LoopbackSocket {
public:
    using Handle = std::uintptr_t; // an int on POSIX, a SOCKET on Windows

    LoopbackSocket() = default;
    ~LoopbackSocket();
    LoopbackSocket(LoopbackSocket&& other) noexcept;
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // A listener on a free loopback port; invalid when the system refuses.
    static LoopbackSocket listen(int backlog);
    // A connection to `port` on the loopback address; invalid when refused.
    static LoopbackSocket connectTo(quint16 port);

    bool valid() const { return _valid; }
    quint16 port() const; // the local port
    // Waits up to `timeoutMs` for the socket to become readable (a listener: a connection).
    bool waitReadable(int timeoutMs) const;
    // The next connection of a listener, or an invalid socket.
    LoopbackSocket accept() const;
    qint64 send(const char* data, qint64 size) const;
    qint64 receive(char* data, qint64 size) const;
    // Wakes a thread blocked on this socket (both directions shut down).
    void shutdown() const;
    // Hands the socket over; the object no longer closes it.
    Handle release();
    Handle handle() const { return _handle; }

private:
    explicit LoopbackSocket(Handle h) : _handle(h), _valid(true) {}
    void close();

    Handle _handle = 0;
    bool _valid = false;
};

} // namespace velmor::test
