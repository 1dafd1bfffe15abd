// Failed sign-ins counted in the PostgreSQL database, so every process sees every
// failure at once and the limits hold whatever the number of processes (see
// AttemptLimiter). Keys are stored as their SHA-256, so the table keeps no emails or
// addresses.

#include "server/crypto_util.h"
#include "server/postgres_engine.h"

namespace velmor::server::pg {

namespace {

// Failed sign-ins, one row per failure, seen by every process. Not part of the
// versioned schema: it holds no account data, and any version of the server may
// create it.
constexpr const char* kAttemptTable =
    "CREATE TABLE IF NOT EXISTS failed_attempts (scope TEXT NOT NULL, key TEXT NOT NULL, at BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS failed_attempts_key ON failed_attempts (scope, key, at)";

// Failed attempts counted in the database, so every process sees every failure at
// once and the limit holds whatever the number of processes. One statement per
// check; a check and the record that follows it are not one transaction, so
// attempts racing each other may each pass the same last check, as they may in one
// process. Keys are stored as their SHA-256, so the table keeps no emails or
// addresses.
class SharedLimiter final : public AttemptLimiter {
public:
    SharedLimiter(PostgresStorage& storage, std::string scope, std::size_t limit, std::int64_t windowMillis)
        : _storage(storage), _scope(std::move(scope)), _limit(limit), _window(windowMillis) {}

    bool allows(const std::string& key, std::int64_t now) override {
        return _storage.countFailures(_scope, hashed(key), now - _window) < static_cast<std::int64_t>(_limit);
    }
    void record(const std::string& key, std::int64_t now) override {
        _storage.recordFailure(_scope, hashed(key), now, now - _window);
    }
    void forget(const std::string& key) override { _storage.forgetFailures(_scope, hashed(key)); }

private:
    static std::string hashed(const std::string& key) { return toHex(sha256(key)); }

    PostgresStorage& _storage;
    const std::string _scope;
    const std::size_t _limit;
    const std::int64_t _window;
};

} // namespace

void createAttemptTable(Connection& c) {
    c.exec(kAttemptTable);
}

// The shared failure counts (see SharedLimiter); keys are hashed by the caller.
std::int64_t PostgresStorage::countFailures(const std::string& scope, const std::string& key,
                                            std::int64_t after) {
    return run([&](Connection& c) { return c.run(CountFailures, {scope, key, after}).integer(0, 0); });
}

void PostgresStorage::recordFailure(const std::string& scope, const std::string& key, std::int64_t now,
                                    std::int64_t expired) {
    run([&](Connection& c) { c.run(RecordFailure, {scope, key, now, expired}); });
    // Keys that are never tried again are swept now and then.
    if (_failuresRecorded.fetch_add(1) % 256 == 255)
        run([&](Connection& c) { c.run(SweepFailures, {scope, expired}); });
}

void PostgresStorage::forgetFailures(const std::string& scope, const std::string& key) {
    run([&](Connection& c) { c.run(ForgetFailures, {scope, key}); });
}

std::unique_ptr<AttemptLimiter> PostgresStorage::sharedLimiter(const std::string& scope, std::size_t limit,
                                                               std::int64_t windowMillis) {
    return std::make_unique<SharedLimiter>(*this, scope, limit, windowMillis);
}

} // namespace velmor::server::pg
