#pragma once
// Point lookups by key, coalesced under load. At most `slots` fetches run at once,
// each on a channel (a database connection). A caller that finds a slot free fetches
// its key at once, so nothing waits when there is no load. Callers that arrive while
// every slot is busy gather into a batch; when a fetch ends, its thread sends the
// oldest gathered batch on the same channel before answering its own callers, and
// hands the channel to that batch's first caller, which receives the answer. So a
// busy channel never waits for a thread to be scheduled before its next query.
//
// Freshness: a key is fetched only by a batch sent after the caller asked for it,
// so every answer reflects the source as of some moment after find() was called.
// Nothing is kept between batches; this is not a cache.
//
// Threads: find() may be called from any number of threads; the source's functions
// run on callers' threads without the lock held, one at a time per channel. An
// exception from the source is rethrown to every caller of the batch it failed;
// the channel is then dropped and the next batch opens a new one.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor::server {

template <typename Key, typename Value, typename Channel>
class BatchedLookup {
public:
    using Found = std::unordered_map<Key, Value>;

    struct Source {
        // A channel ready for a fetch.
        std::function<Channel()> open;
        // Starts fetching `keys` on the channel.
        std::function<void(Channel&, const std::vector<Key>&)> send;
        // Completes the fetch begun by send: the values of the keys found (the
        // others absent).
        std::function<Found(Channel&, const std::vector<Key>&)> receive;
    };

    // At most `slots` fetches run at once, each for at most `maxBatch` distinct keys.
    BatchedLookup(std::size_t slots, std::size_t maxBatch, Source source)
        : _slots(std::max<std::size_t>(1, slots)), _maxBatch(std::max<std::size_t>(1, maxBatch)),
          _source(std::move(source)) {}
    BatchedLookup(const BatchedLookup&) = delete;
    BatchedLookup& operator=(const BatchedLookup&) = delete;

    std::optional<Value> find(const Key& key) {
        std::unique_lock lock(_mutex);
        std::shared_ptr<Batch> batch;
        bool leader = false;
        if (!_waiting.empty() && _waiting.back()->keys.size() < _maxBatch) {
            batch = _waiting.back();
        } else {
            batch = std::make_shared<Batch>();
            leader = true;
        }
        if (std::find(batch->keys.begin(), batch->keys.end(), key) == batch->keys.end())
            batch->keys.push_back(key);

        if (leader && _busy < _slots) {
            ++_busy;
            lock.unlock();
            serve(batch, std::nullopt, false);
        } else if (leader) {
            _waiting.push_back(batch);
            lock.unlock();
            std::unique_lock handed(batch->mutex);
            batch->handedOver.wait(handed, [&] { return batch->handed || batch->done; });
            std::optional<Channel> channel;
            if (batch->channel)
                channel.emplace(std::move(*batch->channel));
            batch->channel.reset();
            const bool sent = batch->sent;
            const bool done = batch->done;
            handed.unlock();
            if (!done)
                serve(batch, std::move(channel), sent);
        } else {
            lock.unlock();
            std::unique_lock ended(batch->mutex);
            batch->finished.wait(ended, [&] { return batch->done; });
        }

        if (batch->error)
            std::rethrow_exception(batch->error);
        const auto found = batch->found.find(key);
        if (found == batch->found.end())
            return std::nullopt;
        return found->second;
    }

private:
    struct Batch {
        std::vector<Key> keys; // fixed once the batch leaves _waiting
        Found found;
        std::exception_ptr error;
        std::mutex mutex;
        std::condition_variable finished;   // done: found and error are final
        std::condition_variable handedOver; // handed: the first caller holds a slot
        bool done = false;
        bool handed = false;
        // With handed: the channel passed on (none after a failure) and whether the
        // batch's keys were already sent on it.
        std::optional<Channel> channel;
        bool sent = false;
    };

    // Completes `batch` while holding a slot, then passes the slot on.
    void serve(const std::shared_ptr<Batch>& batch, std::optional<Channel> channel, bool sent) {
        try {
            if (!channel)
                channel.emplace(_source.open());
            if (!sent)
                _source.send(*channel, batch->keys);
            batch->found = _source.receive(*channel, batch->keys);
        } catch (...) {
            batch->error = std::current_exception();
            channel.reset();
        }

        std::shared_ptr<Batch> next;
        {
            std::lock_guard lock(_mutex);
            if (_waiting.empty()) {
                --_busy;
            } else {
                next = _waiting.front();
                _waiting.pop_front();
            }
        }
        if (next) {
            bool nextSent = false;
            if (channel) {
                // The next query leaves before anyone is woken: the database works on
                // it while its callers are being scheduled.
                try {
                    _source.send(*channel, next->keys);
                    nextSent = true;
                } catch (...) {
                    channel.reset();
                }
            }
            {
                std::lock_guard handed(next->mutex);
                if (channel)
                    next->channel.emplace(std::move(*channel));
                next->sent = nextSent;
                next->handed = true;
            }
            next->handedOver.notify_one();
        }
        channel.reset();
        {
            std::lock_guard ended(batch->mutex);
            batch->done = true;
        }
        batch->finished.notify_all();
    }

    const std::size_t _slots;
    const std::size_t _maxBatch;
    const Source _source;
    std::mutex _mutex;
    // Batches waiting for a slot, oldest first; only the newest takes more keys.
    std::deque<std::shared_ptr<Batch>> _waiting;
    std::size_t _busy = 0;
};

} // namespace velmor::server
