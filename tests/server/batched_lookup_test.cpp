// Coalesced lookups under many threads: every caller gets its own key's answer, as
// fresh as the moment it asked, at most `slots` fetches run at once, batches stay
// within their bound, and a failed fetch reaches exactly its own callers.
#include "server/batched_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor::server {
namespace {

struct Channel {
    int id = 0;
    std::vector<std::string> inFlight; // sent, not yet received
};

// A source whose values change over time: the value of a key is "<key>@<version>",
// where version counts the updates so far. It checks the channel discipline as it goes.
struct FakeSource {
    std::atomic<int> version{0};
    std::atomic<int> opened{0};
    std::atomic<int> fetching{0};
    std::atomic<int> mostFetching{0};
    std::atomic<int> batches{0};
    std::atomic<std::size_t> largestBatch{0};
    std::atomic<bool> disorder{false};
    std::atomic<int> failNext{0}; // receives still to fail
    std::mutex sentMutex;
    std::map<int, int> sentVersion; // channel id -> version at its last send

    using Lookup = BatchedLookup<std::string, std::string, Channel>;

    Lookup::Source source() {
        return Lookup::Source{
            [this] { return Channel{++opened, {}}; },
            [this](Channel& c, const std::vector<std::string>& keys) {
                if (!c.inFlight.empty())
                    disorder = true; // two queries in flight on one channel
                c.inFlight = keys;
                const int now = ++fetching;
                int most = mostFetching.load();
                while (now > most && !mostFetching.compare_exchange_weak(most, now)) {
                }
                std::lock_guard lock(sentMutex);
                sentVersion[c.id] = version.load();
                ++batches;
                std::size_t largest = largestBatch.load();
                while (keys.size() > largest && !largestBatch.compare_exchange_weak(largest, keys.size())) {
                }
            },
            [this](Channel& c, const std::vector<std::string>& keys) {
                if (c.inFlight != keys)
                    disorder = true; // the answer read is not the one sent last
                c.inFlight.clear();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                --fetching;
                if (failNext > 0 && failNext.fetch_sub(1) > 0)
                    throw std::runtime_error("connection lost");
                int seen;
                {
                    std::lock_guard lock(sentMutex);
                    seen = sentVersion[c.id];
                }
                Lookup::Found found;
                for (const std::string& key : keys)
                    if (key.rfind("missing", 0) != 0)
                        found.emplace(key, key + "@" + std::to_string(seen));
                return found;
            }};
    }
};

int versionOf(const std::string& value) {
    return std::stoi(value.substr(value.find('@') + 1));
}

TEST(BatchedLookup, AloneAKeyIsFetchedAtOnceAndAbsentKeysAreEmpty) {
    FakeSource fake;
    FakeSource::Lookup lookup(1, 64, fake.source());
    EXPECT_EQ(lookup.find("a"), "a@0");
    EXPECT_EQ(lookup.find("missing-b"), std::nullopt);
    EXPECT_EQ(fake.batches, 2);
    EXPECT_FALSE(fake.disorder);
}

TEST(BatchedLookup, ManyThreadsGetTheirOwnFreshAnswersWithinTheBounds) {
    for (const std::size_t slots : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("slots " + std::to_string(slots));
        FakeSource fake;
        constexpr std::size_t kMaxBatch = 8;
        FakeSource::Lookup lookup(slots, kMaxBatch, fake.source());
        std::atomic<int> wrong{0};
        std::atomic<int> stale{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 24; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(t);
                for (int i = 0; i < 400; ++i) {
                    std::string key = random() % 5 == 0 ? "missing-" : "k";
                    key += std::to_string(random() % 40);
                    if (random() % 7 == 0)
                        ++fake.version;
                    const int asked = fake.version.load();
                    const auto value = lookup.find(key);
                    if (key.rfind("missing", 0) == 0) {
                        wrong += value.has_value();
                    } else if (!value || value->substr(0, value->find('@')) != key) {
                        ++wrong;
                    } else if (versionOf(*value) < asked) {
                        ++stale;
                    }
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(stale, 0);
        EXPECT_FALSE(fake.disorder);
        EXPECT_LE(fake.mostFetching.load(), static_cast<int>(slots));
        EXPECT_LE(fake.largestBatch.load(), kMaxBatch);
        EXPECT_LT(fake.batches.load(), 24 * 400); // callers were coalesced
    }
}

TEST(BatchedLookup, AFailedFetchReachesItsCallersAndTheNextOneOpensANewChannel) {
    FakeSource fake;
    FakeSource::Lookup lookup(1, 64, fake.source());
    EXPECT_EQ(lookup.find("a"), "a@0");
    fake.failNext = 1;
    EXPECT_THROW(lookup.find("a"), std::runtime_error);
    EXPECT_EQ(lookup.find("a"), "a@0");
    EXPECT_GE(fake.opened.load(), 2);

    // Under load, failures end only their own batches; every caller either gets its
    // answer or the error, and the lookups go on afterwards.
    fake.failNext = 5;
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string key = "k"; // appended, not concatenated: GCC 12 warns on the latter
                key += std::to_string((t * 200 + i) % 50);
                try {
                    const auto value = lookup.find(key);
                    wrong += !value || value->substr(0, value->find('@')) != key;
                } catch (const std::runtime_error&) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(failed.load(), 5);
    EXPECT_FALSE(fake.disorder);
    EXPECT_EQ(lookup.find("z"), "z@0");
}

} // namespace
} // namespace velmor::server
