#pragma once
// Counts events (failed sign-ins) per key (an email, a client address) in a sliding
// window and says when a key has used up its allowance.
//
// AttemptLimiter is the contract. Counting and recording are one step: record()
// checks every key it is given and records against all of them or none, under a
// lock per key, so attempts racing each other can never record more events than the
// allowance, and the attempt that would go over it learns so. RateLimiter keeps the
// counts in this process. The storage engines keep them in the database instead
// (Storage::sharedLimiter), so every process using it sees every failure at once and
// the limits do not multiply with the number of processes.
//
// Memory stays bounded: keys whose events have all left the window are swept out as
// new keys arrive. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmor::server {

// A key to count, with the allowance of its kind. `scope` keeps the kinds of key
// apart ("email", "address"); every key of one scope is given the same allowance.
struct AttemptKey {
    std::string scope;
    std::string key;
    std::size_t limit = 0;
    std::int64_t windowMillis = 0;
};

class AttemptLimiter {
public:
    virtual ~AttemptLimiter() = default;
    // False once any of `keys` has `limit` events inside the window ending at `now`
    // (events at or before now - window have left it). A quick look, for refusing
    // early; record() is what decides.
    virtual bool allows(const std::vector<AttemptKey>& keys, std::int64_t now) = 0;
    // In one step under the keys' locks: when every key still has allowance at `now`,
    // records one event against each and returns true; otherwise records nothing and
    // returns false.
    virtual bool record(const std::vector<AttemptKey>& keys, std::int64_t now) = 0;
    virtual void forget(const AttemptKey& key) = 0;
};

class RateLimiter final : public AttemptLimiter {
public:
    bool allows(const std::vector<AttemptKey>& keys, std::int64_t now) override;
    bool record(const std::vector<AttemptKey>& keys, std::int64_t now) override;
    void forget(const AttemptKey& key) override;

private:
    using Events = std::deque<std::int64_t>;
    static std::string mapKey(const AttemptKey& key);
    static void prune(Events& events, const AttemptKey& key, std::int64_t now);
    bool allowsLocked(const std::vector<AttemptKey>& keys, std::int64_t now);
    void sweep(std::int64_t now);

    std::mutex _mutex;
    // Each key's events, with the window they are pruned by.
    struct Entry {
        Events events;
        std::int64_t windowMillis = 0;
    };
    std::unordered_map<std::string, Entry> _events;
    std::size_t _sweepAt = 1024;
};

} // namespace velmor::server
