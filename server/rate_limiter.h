#pragma once
// Counts events (failed sign-ins) per key (an email, a client address) in a sliding
// window and says when a key has used up its allowance. Memory stays bounded: keys
// whose events have all left the window are swept out as new keys arrive.
//
// The counts live in this process only: several server processes behind one load
// balancer each count on their own, so the effective limit is multiplied by their
// number. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::server {

class RateLimiter {
public:
    RateLimiter(std::size_t limit, std::int64_t windowMillis) : _limit(limit), _window(windowMillis) {}

    // False once `key` has `limit` events inside the window ending at `now`.
    bool allows(const std::string& key, std::int64_t now);
    void record(const std::string& key, std::int64_t now);
    void forget(const std::string& key);

    std::size_t limit() const { return _limit; }

private:
    void prune(std::deque<std::int64_t>& events, std::int64_t now) const;
    void sweep(std::int64_t now);

    const std::size_t _limit;
    const std::int64_t _window;
    std::mutex _mutex;
    std::unordered_map<std::string, std::deque<std::int64_t>> _events;
    std::size_t _sweepAt = 1024;
};

} // namespace velmor::server
