#include "server/rate_limiter.h"

#include <algorithm>
#include <iterator>

namespace velmor::server {

std::string RateLimiter::mapKey(const AttemptKey& key) {
    // Scopes are fixed words without a NUL, so the pair maps to one text.
    return key.scope + '\0' + key.key;
}

void RateLimiter::prune(Events& events, const AttemptKey& key, std::int64_t now) {
    while (!events.empty() && events.front() <= now - key.windowMillis)
        events.pop_front();
}

bool RateLimiter::allowsLocked(const std::vector<AttemptKey>& keys, std::int64_t now) {
    for (const AttemptKey& key : keys) {
        auto found = _events.find(mapKey(key));
        if (found == _events.end())
            continue;
        prune(found->second.events, key, now);
        if (found->second.events.size() >= key.limit)
            return false;
    }
    return true;
}

bool RateLimiter::allows(const std::vector<AttemptKey>& keys, std::int64_t now) {
    std::lock_guard lock(_mutex);
    return allowsLocked(keys, now);
}

bool RateLimiter::record(const std::vector<AttemptKey>& keys, std::int64_t now) {
    std::lock_guard lock(_mutex);
    if (!allowsLocked(keys, now))
        return false;
    for (const AttemptKey& key : keys) {
        Entry& entry = _events[mapKey(key)];
        entry.windowMillis = key.windowMillis;
        prune(entry.events, key, now);
        entry.events.push_back(now);
        // Never keep more than the limit: older events cannot change the answer.
        while (entry.events.size() > key.limit)
            entry.events.pop_front();
    }
    if (_events.size() >= _sweepAt)
        sweep(now);
    return true;
}

void RateLimiter::forget(const AttemptKey& key) {
    std::lock_guard lock(_mutex);
    _events.erase(mapKey(key));
}

void RateLimiter::sweep(std::int64_t now) {
    for (auto it = _events.begin(); it != _events.end();) {
        Events& events = it->second.events;
        while (!events.empty() && events.front() <= now - it->second.windowMillis)
            events.pop_front();
        it = events.empty() ? _events.erase(it) : std::next(it);
    }
    // Sweeping again only after the live keys have doubled keeps the cost amortised.
    _sweepAt = std::max<std::size_t>(1024, _events.size() * 2);
}

} // namespace velmor::server
