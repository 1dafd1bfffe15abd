#pragma once
// A bounded pool of database connections shared by the request threads. acquire()
// hands out an idle connection, opens a new one while fewer than `max` exist, or
// waits for one to come back. A Lease returns its connection when it goes out of
// scope; a lease marked broken closes it instead, so the next caller opens a fresh one.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor::server {

template <typename Connection>
class ConnectionPool {
public:
    using Factory = std::function<std::unique_ptr<Connection>()>;

    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
            : _pool(&pool), _connection(std::move(connection)) {}
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (_pool && _connection)
                _pool->release(std::move(_connection), _broken);
        }
        Connection& operator*() const { return *_connection; }
        Connection* operator->() const { return _connection.get(); }
        // The connection is in an unknown state: drop it instead of reusing it.
        void markBroken() { _broken = true; }
        bool isBroken() const { return _broken; }

    private:
        ConnectionPool* _pool;
        std::unique_ptr<Connection> _connection;
        bool _broken = false;
    };

    ConnectionPool(std::size_t max, Factory factory)
        : _max(max < 1 ? 1 : max), _factory(std::move(factory)) {}

    // Adds an already open connection (the one used to migrate the schema).
    void adopt(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(_mutex);
        ++_open;
        _idle.push_back(std::move(connection));
    }

    Lease acquire() {
        std::unique_lock lock(_mutex);
        _available.wait(lock, [&] { return !_idle.empty() || _open < _max; });
        if (!_idle.empty()) {
            std::unique_ptr<Connection> connection = std::move(_idle.back());
            _idle.pop_back();
            return Lease(*this, std::move(connection));
        }
        ++_open;
        lock.unlock();
        try {
            return Lease(*this, _factory());
        } catch (...) {
            lock.lock();
            --_open;
            _available.notify_one();
            throw;
        }
    }

private:
    void release(std::unique_ptr<Connection> connection, bool broken) {
        {
            std::lock_guard lock(_mutex);
            if (broken) {
                --_open;
            } else {
                _idle.push_back(std::move(connection));
            }
        }
        _available.notify_one();
        // A broken connection is closed here, outside the lock.
    }

    const std::size_t _max;
    Factory _factory;
    std::mutex _mutex;
    std::condition_variable _available;
    std::vector<std::unique_ptr<Connection>> _idle;
    std::size_t _open = 0;
};

} // namespace velmor::server
