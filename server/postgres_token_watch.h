#pragma once
// TokenWatch: how one velmor-server process hears that another has revoked a device,
// deleted an account or deleted tokens. Every such change is followed, in its
// transaction, by NOTIFY on the token channel; the watch LISTENs on that channel on a
// connection of its own and tells the watcher of every announcement.
//
// The watcher hears `reliable = true` once the listen is in place (and again after
// every reconnect: what was announced meanwhile is lost, so whatever it keeps must
// go), and `reliable = false` as soon as the connection is lost. TCP keep-alives find
// a silently dead connection within about half a minute.
//
// Threads: the watch runs a thread of its own from the first setWatcher() with a
// watcher until it is destroyed; the watcher is called on that thread.

#include <atomic>
#include <functional>
#include <libpq-fe.h>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::server::pg {

// The channel, and the statement that announces a change on it.
inline constexpr const char* kTokenChannel = "velmor_tokens";
inline constexpr const char* kNotifyTokens = "NOTIFY velmor_tokens";

class TokenWatch {
public:
    explicit TokenWatch(std::string location) : _location(std::move(location)) {}
    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;
    ~TokenWatch();

    // Called from one thread at a time (the storage's owner). An empty function stops
    // the calls.
    void setWatcher(std::function<void(bool)> watcher);

private:
    void tell(bool reliable);
    void loop();
    // Returns when the connection is lost or the watch is stopping.
    void follow(PGconn* conn);
    void waitForWake(int millis);

    const std::string _location;
    std::mutex _watcherMutex;
    std::function<void(bool)> _watcher;
    std::atomic<bool> _stopping{false};
    int _wake[2] = {-1, -1};
    std::thread _thread;
};

} // namespace velmor::server::pg
