// The database's share of the load run: the storage work of an up-to-date pull (the
// feed head by token) and of a push of 10 items, called straight on the storage layer
// from 8 threads, with no HTTP or JSON in between. run.sh sets the HTTP figures
// against these, which tells how much of a request's cost is the database's.
//
//   bench_server_storage <database> <seconds>
//
// Prints two lines, "RESULT <name> <calls/s> <p99 microseconds> <errors> <calls>", for
// head and push. The accounts it creates (100, 200 items each, like the HTTP run's)
// are left in the database, which the caller throws away.

#include "server/crypto_util.h"
#include "server/storage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace velmor::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 8;
constexpr int kAccounts = 100;
constexpr int kSeedItems = 200;
constexpr std::int64_t kNow = 1700000000000;

struct Account {
    std::string id;
    std::string tokenHash;
};

Item sealedItem(std::string id, std::string hlc, const std::string& cipher) {
    Item item;
    item.id = std::move(id);
    item.type = "host";
    item.cipher = cipher;
    item.nonce = "bm9uY2Vub25jZTEy";
    item.mac = "bWFjbWFjbWFjbWFjbWFjbQ==";
    item.hlc = std::move(hlc);
    item.updatedAt = kNow;
    return item;
}

// Runs `call` from kThreads threads for `seconds`; prints its RESULT line.
void measure(const char* name, int seconds, const std::function<bool(int thread, std::mt19937&, long counter)>& call) {
    std::atomic<bool> stop{false};
    std::atomic<long> errors{0};
    std::vector<std::vector<std::int64_t>> latencies(kThreads);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (long counter = 1; !stop.load(std::memory_order_relaxed); ++counter) {
                const auto begun = Clock::now();
                bool ok = false;
                try {
                    ok = call(t, random, counter);
                } catch (const StorageError&) {
                }
                if (!ok)
                    ++errors;
                latencies[t].push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::int64_t> all;
    for (const auto& own : latencies)
        all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    const std::int64_t p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("RESULT %s %.1f %lld %ld %zu\n", name, static_cast<double>(all.size()) / elapsed,
                static_cast<long long>(p99), errors.load(), all.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_server_storage <database> <seconds>\n";
        return 2;
    }
    const int seconds = std::max(1, std::stoi(argv[2]));
    try {
        // As many connections as the server opens by default (one per request thread).
        auto storage = openStorage(StorageOptions{argv[1], 16, true});
        const std::string cipher = base64Encode(std::string(300, 'x'));

        std::vector<Account> accounts;
        for (int a = 0; a < kAccounts; ++a) {
            NewAccount account;
            account.id = newUuid();
            account.email = "storage-bench-" + toHex(randomBytes(6)) + "@example.com";
            account.authSalt = toHex(randomBytes(16));
            account.authHash = toHex(randomBytes(32));
            account.kdfJson = "{}";
            account.wrappedKey = WrappedKey{"c", "n", "m"};
            const std::string tokenHash = toHex(randomBytes(32));
            if (!storage->createAccount(account, DeviceInfo{newUuid(), "Linux PC", "linux"}, tokenHash, kNow)) {
                std::cerr << "bench_server_storage: cannot create an account\n";
                return 1;
            }
            std::vector<Item> seed;
            for (int i = 0; i < kSeedItems; ++i)
                seed.push_back(sealedItem(newUuid(), "seed-" + std::to_string(1000 + i), cipher));
            if (!storage->push(account.id, tokenHash, seed)) {
                std::cerr << "bench_server_storage: cannot seed an account\n";
                return 1;
            }
            accounts.push_back(Account{account.id, tokenHash});
        }
        auto pick = [&](std::mt19937& random) -> const Account& {
            return accounts[std::uniform_int_distribution<std::size_t>(0, accounts.size() - 1)(random)];
        };

        measure("head", seconds, [&](int, std::mt19937& random, long) {
            return storage->feedHead(pick(random).tokenHash).has_value();
        });
        // Like the HTTP run's push: each item a newer version of one of 200 ids of the
        // thread, so every item is kept.
        measure("push", seconds, [&](int thread, std::mt19937& random, long counter) {
            std::vector<Item> items;
            items.reserve(10);
            char hlc[64];
            for (int i = 1; i <= 10; ++i) {
                std::snprintf(hlc, sizeof hlc, "%016ld:%04d:t%d", counter, i, thread);
                items.push_back(sealedItem("bench-" + std::to_string(thread) + "-" + std::to_string((counter * 10 + i) % 200),
                                           hlc, cipher));
            }
            const Account& account = pick(random);
            return storage->push(account.id, account.tokenHash, items).has_value();
        });
    } catch (const StorageError& e) {
        std::cerr << "bench_server_storage: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
