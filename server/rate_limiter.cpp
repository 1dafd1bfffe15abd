#include "server/rate_limiter.h"

#include <algorithm>
#include <iterator>

namespace velmor::server {

void RateLimiter::prune(std::deque<std::int64_t>& events, std::int64_t now) const {
    while (!events.empty() && events.front() <= now - _window)
        events.pop_front();
}

bool RateLimiter::allows(const std::string& key, std::int64_t now) {
    std::lock_guard lock(_mutex);
    auto found = _events.find(key);
    if (found == _events.end())
        return true;
    prune(found->second, now);
    return found->second.size() < _limit;
}

void RateLimiter::record(const std::string& key, std::int64_t now) {
    std::lock_guard lock(_mutex);
    auto& events = _events[key];
    prune(events, now);
    events.push_back(now);
    // Never keep more than the limit: older events cannot change the answer.
    while (events.size() > _limit)
        events.pop_front();
    if (_events.size() >= _sweepAt)
        sweep(now);
}

void RateLimiter::forget(const std::string& key) {
    std::lock_guard lock(_mutex);
    _events.erase(key);
}

void RateLimiter::sweep(std::int64_t now) {
    for (auto it = _events.begin(); it != _events.end();) {
        prune(it->second, now);
        it = it->second.empty() ? _events.erase(it) : std::next(it);
    }
    // Sweeping again only after the live keys have doubled keeps the cost amortised.
    _sweepAt = std::max<std::size_t>(1024, _events.size() * 2);
}

} // namespace velmor::server
