#pragma once
// Counts events (failed sign-ins) per key (an email, a client address) in a sliding
// window and says when a key has used up its allowance. Memory stays bounded: keys
// whose events have all left the window are swept out as new keys arrive.
//
// AttemptLimiter is the contract; RateLimiter keeps the counts in this process, which
// is right for one process (SQLite). Engines shared by several processes provide a
// limiter whose counts every process sees (Storage::sharedLimiter), so the limit does
// not multiply with the number of processes. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmor::server {

class AttemptLimiter {
public:
    virtual ~AttemptLimiter() = default;
    // False once `key` has `limit` events inside the window ending at `now` (events
    // at or before now - window have left it).
    virtual bool allows(const std::string& key, std::int64_t now) = 0;
    virtual void record(const std::string& key, std::int64_t now) = 0;
    virtual void forget(const std::string& key) = 0;
};

class RateLimiter final : public AttemptLimiter {
public:
    RateLimiter(std::size_t limit, std::int64_t windowMillis) : _limit(limit), _window(windowMillis) {}

    bool allows(const std::string& key, std::int64_t now) override;
    void record(const std::string& key, std::int64_t now) override;
    void forget(const std::string& key) override;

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
