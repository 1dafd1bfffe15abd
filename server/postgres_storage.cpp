#include "server/postgres_storage.h"

#include "server/crypto_util.h"
#include "server/postgres_engine.h"

namespace velmor::server {

namespace pg {

namespace {

// Any constant shared by every velmor-server process: serialises schema migration.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7355608120)";

// Token lookups (one per authenticated request not answered from memory) share one
// connection: under load they go out in batches of up to 64, pipelined, instead of a
// round trip each on every connection of the pool. Measured faster than more slots on
// small machines, and it leaves the rest of the pool to the other statements. Feed
// heads by token hash (one per pull whose token check was answered from memory,
// confirming the token) do the same on a connection of their own.
constexpr std::size_t kTokenSlots = 1;
constexpr std::size_t kMaxTokenBatch = 64;

} // namespace

PostgresStorage::PostgresStorage(const StorageOptions& options)
    : _watch(options.location),
      _pool(options.connections,
            [location = options.location] { return std::make_unique<Connection>(location); }),
      _tokens(kTokenSlots, kMaxTokenBatch,
              TokenLookup::Source{[this] { return openTokenChannel(); },
                                  [](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                      sendLookup(channel, FindToken, FindTokens, hashes);
                                  },
                                  [this](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                      return receiveLookup<TokenLookup::Found>(channel, FindToken, FindTokens,
                                                                               hashes, tokensFrom);
                                  }}),
      _heads(kTokenSlots, kMaxTokenBatch,
             HeadLookup::Source{[this] { return openTokenChannel(); },
                                [](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                    sendLookup(channel, FindHead, FindHeads, hashes);
                                },
                                [this](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                    return receiveLookup<HeadLookup::Found>(channel, FindHead, FindHeads,
                                                                            hashes, headsFrom);
                                }}) {
    auto first = std::make_unique<Connection>(options.location);
    migrate(*first);
    first->ensureUsable();
    _secret = loadSecret(*first);
    _pool.adopt(std::move(first));
}

void PostgresStorage::ping() {
    run([](Connection& c) { c.exec("SELECT 1"); });
}

bool PostgresStorage::watchTokenChanges(std::function<void(bool reliable)> changed) {
    _watch.setWatcher(std::move(changed));
    return true;
}

TokenChannel PostgresStorage::openTokenChannel() {
    TokenChannel channel;
    openLease(channel.lease);
    return channel;
}

void PostgresStorage::openLease(std::optional<Lease>& lease) {
    lease.emplace(_pool.acquire());
    guarded(*lease, [&] { (*lease)->ensureUsable(); });
}

void PostgresStorage::sendLookup(TokenChannel& channel, Statement one, Statement many,
                                 const std::vector<std::string>& keys) {
    Lease& lease = *channel.lease;
    guarded(lease, [&] {
        if (keys.size() == 1)
            lease->send(one, {keys[0]});
        else
            lease->send(many, {textArray(keys)});
    });
}

template <typename Found, typename Parse>
Found PostgresStorage::receiveLookup(TokenChannel& channel, Statement one, Statement many,
                                     const std::vector<std::string>& keys, Parse parse) {
    try {
        return parse(guarded(*channel.lease, [&] { return (*channel.lease)->receive(); }));
    } catch (const StorageError&) {
        if (!channel.lease->isBroken())
            throw;
    }
    // The connection was lost (the database restarted). A lookup changes nothing,
    // so it is asked once more on a fresh connection.
    channel.lease.reset();
    openLease(channel.lease);
    sendLookup(channel, one, many, keys);
    return parse(guarded(*channel.lease, [&] { return (*channel.lease)->receive(); }));
}

HeadLookup::Found PostgresStorage::headsFrom(const Result& r) {
    HeadLookup::Found found;
    for (int i = 0; i < r.rows(); ++i)
        found.emplace(r.text(i, 0), r.integer(i, 1));
    return found;
}

TokenLookup::Found PostgresStorage::tokensFrom(const Result& r) {
    TokenLookup::Found found;
    for (int i = 0; i < r.rows(); ++i)
        found.emplace(r.text(i, 0), TokenRecord{r.text(i, 1), r.text(i, 2), r.integer(i, 3), r.boolean(i, 4),
                                                r.integer(i, 5)});
    return found;
}

void PostgresStorage::migrate(Connection& c) {
    Transaction tx(c);
    c.exec(kMigrationLock);
    c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    std::int64_t version = 0;
    {
        const Result r = c.exec("SELECT version FROM schema_version");
        if (r.rows() > 0)
            version = r.integer(0, 0);
        else
            c.exec("INSERT INTO schema_version (version) VALUES (0)");
    }
    if (version > kSchemaVersion)
        throw StorageError("the database was written by a newer velmor-server (schema version " +
                           std::to_string(version) + ")");
    for (; version < kSchemaVersion; ++version)
        c.exec(kSchemaMigrations[version]);
    const std::string update = "UPDATE schema_version SET version = " + std::to_string(version);
    c.exec(update.c_str());
    createAttemptTable(c);
    tx.commit();
}

std::string PostgresStorage::loadSecret(Connection& c) {
    // Several processes may start at once: the first insert wins, all read it back.
    const std::string fresh = toHex(randomBytes(32));
    const char* insert = "INSERT INTO settings (name, value) VALUES ('server_secret', $1) "
                         "ON CONFLICT (name) DO NOTHING";
    const char* values[] = {fresh.c_str()};
    Result inserted(PQexecParams(c.conn, insert, 1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(inserted.get()) != PGRES_COMMAND_OK)
        fail(c.conn, inserted.get(), "cannot store the server secret");
    const Result r = c.exec("SELECT value FROM settings WHERE name = 'server_secret'");
    if (r.rows() == 0)
        throw StorageError("PostgreSQL: the server secret is missing");
    auto secret = fromHex(r.text(0, 0));
    if (!secret || secret->size() < 16)
        throw StorageError("PostgreSQL: the stored server secret is damaged");
    return *secret;
}

} // namespace pg

std::unique_ptr<Storage> openPostgresStorage(const StorageOptions& options) {
    return std::make_unique<pg::PostgresStorage>(options);
}

std::string redactLocation(const std::string& location) {
    const auto scheme = location.find("://");
    if (scheme == std::string::npos)
        return location;
    const auto authorityEnd = location.find_first_of("/?", scheme + 3);
    const auto at = location.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < scheme)
        return location;
    const auto colon = location.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at)
        return location;
    return location.substr(0, colon) + ":***" + location.substr(at);
}

} // namespace velmor::server
