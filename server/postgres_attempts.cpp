// Failed sign-ins counted in the PostgreSQL database, so every process sees every
// failure at once and the limits hold whatever the number of processes (see
// AttemptLimiter). Keys are stored as their SHA-256, so the table keeps no emails or
// addresses.
//
// Counting and recording are one transaction under an advisory lock per key (taken
// in ascending order), so attempts racing each other on any number of processes are
// decided one after the other: exactly the allowance is recorded, and every attempt
// after it is refused.

#include "server/crypto_util.h"
#include "server/postgres_engine.h"

#include <algorithm>
#include <cstring>

namespace velmor::server::pg {

namespace {

// Failed sign-ins, one row per failure, seen by every process. Not part of the
// versioned schema: it holds no account data, and any version of the server may
// create it.
constexpr const char* kAttemptTable =
    "CREATE TABLE IF NOT EXISTS failed_attempts (scope TEXT NOT NULL, key TEXT NOT NULL, at BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS failed_attempts_key ON failed_attempts (scope, key, at)";

std::string hashed(const std::string& key) {
    return toHex(sha256(key));
}

// The keys as the statements take them: parallel arrays of scope, hashed key, the
// start of the window and the allowance, each in PostgreSQL's array text form.
struct KeyArrays {
    std::string scopes, keys, since, allowances;
};

KeyArrays keyArrays(const std::vector<AttemptKey>& keys, std::int64_t now) {
    std::vector<std::string> scopes, hashes, since, allowances;
    for (const AttemptKey& key : keys) {
        scopes.push_back(key.scope);
        hashes.push_back(hashed(key.key));
        since.push_back(std::to_string(now - key.windowMillis));
        allowances.push_back(std::to_string(key.limit));
    }
    return {textArray(scopes), textArray(hashes), textArray(since), textArray(allowances)};
}

// The advisory lock of each key: 64 bits of the SHA-256 of its scope and key, in
// ascending order without repeats. Two keys that share a lock only wait for each other.
std::string lockArray(const std::vector<AttemptKey>& keys) {
    std::vector<std::int64_t> locks;
    for (const AttemptKey& key : keys) {
        const std::string digest = sha256(key.scope + '\0' + key.key);
        std::int64_t lock = 0;
        std::memcpy(&lock, digest.data(), sizeof lock);
        locks.push_back(lock);
    }
    std::sort(locks.begin(), locks.end());
    locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
    std::vector<std::string> texts;
    for (const std::int64_t lock : locks)
        texts.push_back(std::to_string(lock));
    return textArray(texts);
}

class SharedLimiter final : public AttemptLimiter {
public:
    explicit SharedLimiter(PostgresStorage& storage) : _storage(storage) {}

    bool allows(const std::vector<AttemptKey>& keys, std::int64_t now) override {
        return keys.empty() || _storage.failuresAllowed(keys, now);
    }
    bool record(const std::vector<AttemptKey>& keys, std::int64_t now) override {
        return keys.empty() || _storage.recordFailures(keys, now);
    }
    void forget(const AttemptKey& key) override { _storage.forgetFailures(key); }

private:
    PostgresStorage& _storage;
};

} // namespace

void createAttemptTable(Connection& c) {
    c.exec(kAttemptTable);
}

bool PostgresStorage::failuresAllowed(const std::vector<AttemptKey>& keys, std::int64_t now) {
    const KeyArrays k = keyArrays(keys, now);
    return run([&](Connection& c) {
        return c.run(FailuresAllowed, {k.scopes, k.keys, k.since, k.allowances}).boolean(0, 0);
    });
}

bool PostgresStorage::recordFailures(const std::vector<AttemptKey>& keys, std::int64_t now) {
    const KeyArrays k = keyArrays(keys, now);
    const std::vector<std::pair<Statement, std::vector<Param>>> statements = {
        {LockFailureKeys, {lockArray(keys)}},
        {RecordFailures, {k.scopes, k.keys, k.since, k.allowances, now}},
    };
    const bool recorded = run([&](Connection& c) { return c.pipeline(statements)[1].boolean(0, 0); });
    // Keys that are never tried again are swept now and then.
    if (recorded && _failuresRecorded.fetch_add(1) % 256 == 255) {
        for (const AttemptKey& key : keys)
            run([&](Connection& c) { c.run(SweepFailures, {key.scope, now - key.windowMillis}); });
    }
    return recorded;
}

void PostgresStorage::forgetFailures(const AttemptKey& key) {
    run([&](Connection& c) { c.run(ForgetFailures, {key.scope, hashed(key.key)}); });
}

std::unique_ptr<AttemptLimiter> PostgresStorage::sharedLimiter() {
    return std::make_unique<SharedLimiter>(*this);
}

} // namespace velmor::server::pg
