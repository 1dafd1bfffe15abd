#pragma once
// PostgresStorage, the PostgreSQL engine behind Storage, as the files that implement
// it share it (the rest of the server sees only openPostgresStorage()):
//   postgres_storage.cpp   opening, migration, the server secret, token lookups
//   postgres_accounts.cpp  accounts, sign-in, devices, tokens and administration
//   postgres_feed.cpp      the change feed: pull pages and pushes
//   postgres_attempts.cpp  failed sign-ins counted in the database
//
// Every operation runs on a pooled connection through run(), which retries once an
// operation that lost its connection before any statement completed. Token lookups
// and feed heads by token hash go out batched on connections of their own (see
// BatchedLookup). Changes that may end a token's validity are announced with NOTIFY
// in their transaction (see TokenWatch).

#include "server/batched_lookup.h"
#include "server/connection_pool.h"
#include "server/postgres_connection.h"
#include "server/postgres_token_watch.h"
#include "server/storage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmor::server::pg {

// A connection lent to a batched lookup for as long as it keeps it busy.
struct TokenChannel {
    std::optional<Lease> lease;
};

using TokenLookup = BatchedLookup<std::string, TokenRecord, TokenChannel>;
using HeadLookup = BatchedLookup<std::string, std::int64_t, TokenChannel>;

// Runs `step` on the leased connection; when it fails and leaves the connection in
// an unknown state, the connection is dropped instead of going back to the pool.
template <typename Step>
auto guarded(Lease& lease, Step&& step) {
    try {
        return step();
    } catch (const StorageError&) {
        if (!lease->idle())
            lease.markBroken();
        throw;
    }
}

// Creates the table of failed sign-ins when it is missing (in the migration's
// transaction).
void createAttemptTable(Connection& c);

class PostgresStorage final : public Storage {
public:
    explicit PostgresStorage(const StorageOptions& options);
    ~PostgresStorage() override { _watch.setWatcher({}); }

    std::string engine() const override { return "postgresql"; }
    void ping() override;
    bool watchTokenChanges(std::function<void(bool reliable)> changed) override;
    std::string serverSecret() const override { return _secret; }

    // Accounts, sign-in, devices, tokens, administration (postgres_accounts.cpp).
    bool createAccount(const NewAccount& a, const DeviceInfo& device, const std::string& tokenHash,
                       std::int64_t now) override;
    std::optional<AccountRecord> findAccountByEmail(const std::string& email) override;
    SignInOutcome signIn(const std::string& accountId, const DeviceInfo& device, const std::string& tokenHash,
                         std::int64_t now) override;
    std::optional<TokenRecord> findToken(const std::string& tokenHash) override {
        return _tokens.find(tokenHash);
    }
    void touchToken(const std::string& tokenHash, std::int64_t now) override;
    void deleteToken(const std::string& tokenHash) override;
    std::int64_t deleteIdleTokens(std::int64_t cutoff) override;
    std::vector<AccountSummary> listAccounts() override;
    std::vector<DeviceRecord> listDevices(const std::string& accountId) override;
    bool revokeDevice(const std::string& accountId, const std::string& deviceId, std::int64_t now) override;
    bool deleteAccount(const std::string& accountId) override;

    // The feed (postgres_feed.cpp).
    std::optional<std::int64_t> feedHead(const std::string& tokenHash) override {
        return _heads.find(tokenHash);
    }
    std::optional<FeedPage> itemsAfter(const std::string& accountId, const std::string& tokenHash,
                                       std::int64_t since, int limit) override;
    std::optional<PushOutcome> push(const std::string& accountId, const std::string& tokenHash,
                                    const std::vector<Item>& items) override;

    // Failed sign-ins (postgres_attempts.cpp); see AttemptLimiter.
    std::unique_ptr<AttemptLimiter> sharedLimiter() override;
    bool failuresAllowed(const std::vector<AttemptKey>& keys, std::int64_t now);
    bool recordFailures(const std::vector<AttemptKey>& keys, std::int64_t now);
    void forgetFailures(const AttemptKey& key);

private:
    // Runs one operation on a pooled connection. A connection lost during the
    // operation is dropped from the pool; when it was lost before any statement
    // completed, the operation is retried once on a fresh connection.
    template <typename Body>
    std::invoke_result_t<Body&, Connection&> run(Body&& body) {
        for (int attempt = 0;; ++attempt) {
            auto lease = _pool.acquire();
            try {
                lease->ensureUsable();
                lease->completed = 0;
                return body(*lease);
            } catch (const StorageError&) {
                const bool lost = PQstatus(lease->conn) != CONNECTION_OK;
                if (lost || !lease->idle())
                    lease.markBroken();
                if (!lost || attempt > 0 || lease->completed > 0)
                    throw;
            }
        }
    }

    TokenChannel openTokenChannel();
    void openLease(std::optional<Lease>& lease);
    // A batched lookup by text keys: `one` for a single key, `many` with an array.
    static void sendLookup(TokenChannel& channel, Statement one, Statement many,
                           const std::vector<std::string>& keys);
    template <typename Found, typename Parse>
    Found receiveLookup(TokenChannel& channel, Statement one, Statement many,
                        const std::vector<std::string>& keys, Parse parse);
    static HeadLookup::Found headsFrom(const Result& r);
    static TokenLookup::Found tokensFrom(const Result& r);

    void migrate(Connection& c);
    std::string loadSecret(Connection& c);

    TokenWatch _watch;
    ConnectionPool<Connection> _pool;
    std::string _secret;
    TokenLookup _tokens;
    HeadLookup _heads;
    std::atomic<std::uint64_t> _failuresRecorded{0};
};

} // namespace velmor::server::pg
