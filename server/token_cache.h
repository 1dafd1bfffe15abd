#pragma once
// Token checks kept in memory by one process, for engines that report every change
// that may end a token's validity (Storage::watchTokenChanges).
//
// An entry says: this token hash stood for this account and device, and was used at
// `lastUsedAt`, as read from the database. It is a hint, not the last word: the
// report of a revocation reaches a process a moment after the change committed, so
// users of an entry still have the database confirm it (see SyncService). Revocations
// and deletions made by any process clear the whole cache through invalidate(); an
// entry the database refused is dropped through forget(). While the report of such
// changes is not reliable (before the watch is established, after it was lost) the
// cache holds nothing and takes nothing.
//
// A lookup that raced an invalidation or a forget must not put back what it read
// before it: put() takes the generation seen before the read and is ignored when
// either came in between.
//
// Threads: every member is thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmor::server {

class TokenCache {
public:
    struct Entry {
        std::string accountId;
        std::string deviceId;
        std::int64_t lastUsedAt = 0;
    };

    explicit TokenCache(std::size_t capacity = 100000) : _capacity(capacity) {}

    std::uint64_t generation() const {
        std::lock_guard lock(_mutex);
        return _generation;
    }

    std::optional<Entry> find(const std::string& tokenHash) const {
        std::lock_guard lock(_mutex);
        const auto found = _entries.find(tokenHash);
        if (found == _entries.end())
            return std::nullopt;
        return found->second;
    }

    void put(const std::string& tokenHash, Entry entry, std::uint64_t seenGeneration) {
        std::lock_guard lock(_mutex);
        if (!_reliable || seenGeneration != _generation)
            return;
        // Full: start over rather than track recency; the next requests refill it.
        if (_entries.size() >= _capacity && !_entries.contains(tokenHash))
            _entries.clear();
        _entries.insert_or_assign(tokenHash, std::move(entry));
    }

    void forget(const std::string& tokenHash) {
        std::lock_guard lock(_mutex);
        _entries.erase(tokenHash);
        ++_generation;
    }

    void invalidate(bool reliable) {
        std::lock_guard lock(_mutex);
        _entries.clear();
        ++_generation;
        _reliable = reliable;
    }

private:
    const std::size_t _capacity;
    mutable std::mutex _mutex;
    std::unordered_map<std::string, Entry> _entries;
    std::uint64_t _generation = 0;
    bool _reliable = false;
};

} // namespace velmor::server
