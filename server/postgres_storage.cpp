#include "server/postgres_storage.h"

#include "server/batched_lookup.h"
#include "server/connection_pool.h"
#include "server/crypto_util.h"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <libpq-fe.h>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velmor::server {

namespace {

// Any constant shared by every velmor-server process: serialises schema migration.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7355608120)";

// The prepared statements, by name.
enum Statement : int {
    FindAccount,
    InsertAccount,
    AccountKeyShare,
    DeviceForUpdate,
    UpsertDevice,
    InsertToken,
    FindToken,
    FindTokens,
    TouchToken,
    DeleteToken,
    DeleteIdleTokens,
    ItemsAfter,
    LockAccountHead,
    ItemHlc,
    UpsertItem,
    SetHead,
    ListAccounts,
    ListDevices,
    RevokeDevice,
    DeleteDeviceTokens,
    LockAccount,
    DeleteAccountTokens,
    DeleteAccountItems,
    DeleteAccountDevices,
    DeleteAccountRow,
    StatementCount
};

const std::array<const char*, StatementCount> kStatements = {
    "SELECT id, email, auth_salt, auth_hash, kdf, wrapped_cipher, wrapped_nonce, wrapped_mac, created_at "
    "FROM accounts WHERE email = $1",
    "INSERT INTO accounts (id, email, auth_salt, auth_hash, kdf, wrapped_cipher, wrapped_nonce, wrapped_mac, "
    "head, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9) ON CONFLICT (email) DO NOTHING",
    "SELECT 1 FROM accounts WHERE id = $1 FOR KEY SHARE",
    "SELECT revoked_at FROM devices WHERE account_id = $1 AND device_id = $2 FOR UPDATE",
    "INSERT INTO devices (account_id, device_id, name, platform, created_at, last_seen_at) "
    "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (account_id, device_id) DO UPDATE SET "
    "name = excluded.name, platform = excluded.platform, last_seen_at = excluded.last_seen_at",
    "INSERT INTO tokens (token_hash, account_id, device_id, created_at, last_used_at) VALUES ($1, $2, $3, "
    "$4, $4)",
    "SELECT t.token_hash, t.account_id, t.device_id, t.last_used_at, d.revoked_at IS NOT NULL, a.head "
    "FROM tokens t JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
    "JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1",
    "SELECT t.token_hash, t.account_id, t.device_id, t.last_used_at, d.revoked_at IS NOT NULL, a.head "
    "FROM tokens t JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
    "JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = ANY ($1::text[])",
    "UPDATE tokens SET last_used_at = $2 WHERE token_hash = $1 AND last_used_at < $2",
    "DELETE FROM tokens WHERE token_hash = $1",
    "DELETE FROM tokens WHERE last_used_at < $1",
    "SELECT item_id, type, cipher, nonce, mac, hlc, deleted, updated_at, position FROM items "
    "WHERE account_id = $1 AND position > $2 ORDER BY position LIMIT $3",
    "SELECT head FROM accounts WHERE id = $1 FOR NO KEY UPDATE",
    "SELECT hlc FROM items WHERE account_id = $1 AND item_id = $2",
    "INSERT INTO items (account_id, item_id, type, cipher, nonce, mac, hlc, deleted, updated_at, position) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (account_id, item_id) DO UPDATE SET "
    "type = excluded.type, cipher = excluded.cipher, nonce = excluded.nonce, mac = excluded.mac, "
    "hlc = excluded.hlc, deleted = excluded.deleted, updated_at = excluded.updated_at, "
    "position = excluded.position",
    "UPDATE accounts SET head = $2 WHERE id = $1",
    "SELECT a.id, a.email, a.created_at, (SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id), "
    "(SELECT COUNT(*) FROM items i WHERE i.account_id = a.id) FROM accounts a ORDER BY a.email",
    "SELECT device_id, name, platform, created_at, last_seen_at, revoked_at FROM devices "
    "WHERE account_id = $1 ORDER BY created_at, device_id",
    "UPDATE devices SET revoked_at = COALESCE(revoked_at, $3) WHERE account_id = $1 AND device_id = $2",
    "DELETE FROM tokens WHERE account_id = $1 AND device_id = $2",
    "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE",
    "DELETE FROM tokens WHERE account_id = $1",
    "DELETE FROM items WHERE account_id = $1",
    "DELETE FROM devices WHERE account_id = $1",
    "DELETE FROM accounts WHERE id = $1",
};

const char* statementName(int statement) {
    static const std::array<std::string, StatementCount> names = [] {
        std::array<std::string, StatementCount> out;
        for (int i = 0; i < StatementCount; ++i)
            out[i] = "velmor_" + std::to_string(i);
        return out;
    }();
    return names[statement].c_str();
}

// Only the primary message and the SQLSTATE: details may quote stored values.
[[noreturn]] void fail(PGconn* conn, const PGresult* result, std::string_view what) {
    std::string message = "PostgreSQL: " + std::string(what);
    if (result) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        if (primary)
            message += ": " + std::string(primary);
        if (state)
            message += " (" + std::string(state) + ")";
    } else if (conn) {
        message += ": " + std::string(PQerrorMessage(conn));
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
    }
    throw StorageError(message);
}

// A result set owned until it goes out of scope.
class Result {
public:
    explicit Result(PGresult* result) : _result(result) {}
    Result(Result&& other) noexcept : _result(other._result) { other._result = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(_result); }

    PGresult* get() const { return _result; }
    int rows() const { return PQntuples(_result); }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(_result, row, column),
                           static_cast<std::size_t>(PQgetlength(_result, row, column)));
    }
    std::int64_t integer(int row, int column) const {
        return std::strtoll(PQgetvalue(_result, row, column), nullptr, 10);
    }
    bool boolean(int row, int column) const { return PQgetvalue(_result, row, column)[0] == 't'; }
    bool isNull(int row, int column) const { return PQgetisnull(_result, row, column) != 0; }
    std::int64_t affected() const { return std::strtoll(PQcmdTuples(_result), nullptr, 10); }

private:
    PGresult* _result;
};

// A statement parameter: text, or SQL NULL.
struct Param {
    Param(std::string_view text) : value(text) {}
    Param(const std::string& text) : value(text) {}
    Param(const char* text) : value(text) {}
    Param(std::int64_t number) : value(std::to_string(number)) {}
    Param(bool flag) : value(flag ? "true" : "false") {}
    std::string value;
};

struct Connection {
    PGconn* conn = nullptr;
    // Statements completed since the current operation began (see Postgres::run).
    int completed = 0;

    explicit Connection(const std::string& location) {
        conn = PQconnectdb(location.c_str());
        if (PQstatus(conn) != CONNECTION_OK)
            fail(conn, nullptr, "cannot connect");
        // Server notices ("relation already exists, skipping") are not for our log.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        prepareSession();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { PQfinish(conn); }

    void prepareSession() {
        if (PQsetClientEncoding(conn, "UTF8") != 0)
            fail(conn, nullptr, "cannot select UTF-8");
        PQclear(PQexec(conn, "DEALLOCATE ALL"));
        for (int i = 0; i < StatementCount; ++i) {
            // Statements need the schema; before the first migration they are prepared later.
            Result r(PQprepare(conn, statementName(i), kStatements[i], 0, nullptr));
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                _prepared = false;
                return;
            }
        }
        _prepared = true;
    }

    void ensureUsable() {
        if (PQstatus(conn) != CONNECTION_OK) {
            PQreset(conn);
            if (PQstatus(conn) != CONNECTION_OK)
                fail(conn, nullptr, "cannot reconnect");
            prepareSession();
        }
        if (!_prepared)
            prepareSession();
        if (!_prepared)
            throw StorageError("PostgreSQL: cannot prepare statements");
    }

    Result exec(const char* sql) {
        Result r(PQexec(conn, sql));
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(conn, r.get(), "statement failed");
        ++completed;
        return r;
    }

    Result run(Statement statement, std::initializer_list<Param> params) {
        std::array<const char*, 16> values{};
        std::size_t n = 0;
        for (const Param& p : params)
            values[n++] = p.value.c_str();
        Result r(PQexecPrepared(conn, statementName(statement), static_cast<int>(n), values.data(), nullptr,
                                nullptr, 0));
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(conn, r.get(), "query failed");
        ++completed;
        return r;
    }

    // Sends a prepared statement without waiting for its answer; receive() reads it.
    void send(Statement statement, std::initializer_list<Param> params) {
        std::array<const char*, 16> values{};
        std::size_t n = 0;
        for (const Param& p : params)
            values[n++] = p.value.c_str();
        if (PQsendQueryPrepared(conn, statementName(statement), static_cast<int>(n), values.data(), nullptr,
                                nullptr, 0) != 1)
            fail(conn, nullptr, "cannot send a query");
    }

    Result receive() {
        Result r(PQgetResult(conn));
        // The answer ends with a null result; anything more would be out of step.
        while (PGresult* extra = PQgetResult(conn))
            PQclear(extra);
        if (!r.get())
            fail(conn, nullptr, "no answer");
        const auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(conn, r.get(), "query failed");
        ++completed;
        return r;
    }

    // Whether the connection can be handed to the next operation.
    bool idle() const { return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE; }

private:
    bool _prepared = false;
};

// BEGIN ... COMMIT on one connection; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c) : _c(c) { _c.exec("BEGIN"); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!_done && PQstatus(_c.conn) == CONNECTION_OK && PQtransactionStatus(_c.conn) != PQTRANS_IDLE)
            PQclear(PQexec(_c.conn, "ROLLBACK"));
    }
    void commit() {
        _c.exec("COMMIT");
        _done = true;
    }

private:
    Connection& _c;
    bool _done = false;
};

// An array parameter in PostgreSQL's text form: every element quoted, so no
// element text can change the array's shape.
std::string textArray(const std::vector<std::string>& values) {
    std::string out = "{";
    for (const std::string& value : values) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        for (const char c : value) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

using Lease = ConnectionPool<Connection>::Lease;

// A connection lent to the token lookups for as long as they keep it busy.
struct TokenChannel {
    std::optional<Lease> lease;
};

using TokenLookup = BatchedLookup<std::string, TokenRecord, TokenChannel>;

// Token lookups (one per authenticated request) share one connection: under load they
// go out in batches of up to 64, pipelined, instead of a round trip each on every
// connection of the pool. Measured faster than more slots on small machines, and it
// leaves the rest of the pool to the other statements.
constexpr std::size_t kTokenSlots = 1;
constexpr std::size_t kMaxTokenBatch = 64;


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

class PostgresStorage final : public Storage {
public:
    explicit PostgresStorage(const StorageOptions& options)
        : _pool(options.connections,
                [location = options.location] { return std::make_unique<Connection>(location); }),
          _tokens(kTokenSlots, kMaxTokenBatch,
                  TokenLookup::Source{[this] { return openTokenChannel(); },
                                      [this](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                          sendTokens(channel, hashes);
                                      },
                                      [this](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                          return receiveTokens(channel, hashes);
                                      }}) {
        auto first = std::make_unique<Connection>(options.location);
        migrate(*first);
        first->ensureUsable();
        _secret = loadSecret(*first);
        _pool.adopt(std::move(first));
    }

    std::string engine() const override { return "postgresql"; }
    std::string serverSecret() const override { return _secret; }

    bool createAccount(const NewAccount& a, const DeviceInfo& device, const std::string& tokenHash,
                       std::int64_t now) override {
        return run([&](Connection& c) {
            Transaction tx(c);
            const Result inserted =
                c.run(InsertAccount, {a.id, a.email, a.authSalt, a.authHash, a.kdfJson, a.wrappedKey.cipher,
                                      a.wrappedKey.nonce, a.wrappedKey.mac, now});
            if (inserted.affected() == 0)
                return false;
            c.run(UpsertDevice, {a.id, device.id, device.name, device.platform, now});
            c.run(InsertToken, {tokenHash, a.id, device.id, now});
            tx.commit();
            return true;
        });
    }

    std::optional<AccountRecord> findAccountByEmail(const std::string& email) override {
        return run([&](Connection& c) -> std::optional<AccountRecord> {
            const Result r = c.run(FindAccount, {email});
            if (r.rows() == 0)
                return std::nullopt;
            return AccountRecord{r.text(0, 0),   r.text(0, 1),
                                 r.text(0, 2),   r.text(0, 3),
                                 r.text(0, 4),   WrappedKey{r.text(0, 5), r.text(0, 6), r.text(0, 7)},
                                 r.integer(0, 8)};
        });
    }

    SignInOutcome signIn(const std::string& accountId, const DeviceInfo& device, const std::string& tokenHash,
                         std::int64_t now) override {
        return run([&](Connection& c) {
            Transaction tx(c);
            // Keeps a concurrent account deletion out until this sign-in has committed.
            if (c.run(AccountKeyShare, {accountId}).rows() == 0)
                return SignInOutcome::AccountGone;
            const Result known = c.run(DeviceForUpdate, {accountId, device.id});
            if (known.rows() > 0 && !known.isNull(0, 0))
                return SignInOutcome::DeviceRevoked;
            c.run(UpsertDevice, {accountId, device.id, device.name, device.platform, now});
            c.run(InsertToken, {tokenHash, accountId, device.id, now});
            tx.commit();
            return SignInOutcome::Ok;
        });
    }

    std::optional<TokenRecord> findToken(const std::string& tokenHash) override {
        return _tokens.find(tokenHash);
    }

    void touchToken(const std::string& tokenHash, std::int64_t now) override {
        run([&](Connection& c) { c.run(TouchToken, {tokenHash, now}); });
    }

    void deleteToken(const std::string& tokenHash) override {
        run([&](Connection& c) { c.run(DeleteToken, {tokenHash}); });
    }

    std::int64_t deleteIdleTokens(std::int64_t cutoff) override {
        return run([&](Connection& c) { return c.run(DeleteIdleTokens, {cutoff}).affected(); });
    }

    std::vector<Item> itemsAfter(const std::string& accountId, std::int64_t since, int limit) override {
        return run([&](Connection& c) {
            const Result r = c.run(ItemsAfter, {accountId, since, std::int64_t{limit}});
            std::vector<Item> items;
            items.reserve(static_cast<std::size_t>(r.rows()));
            for (int i = 0; i < r.rows(); ++i) {
                items.push_back(Item{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                                     r.text(i, 5), r.boolean(i, 6), r.integer(i, 7), r.integer(i, 8)});
            }
            return items;
        });
    }

    std::optional<PushOutcome> push(const std::string& accountId, const std::vector<Item>& items) override {
        return run([&](Connection& c) -> std::optional<PushOutcome> {
            Transaction tx(c);
            const Result head = c.run(LockAccountHead, {accountId});
            if (head.rows() == 0)
                return std::nullopt;
            PushOutcome outcome;
            outcome.head = head.integer(0, 0);
            const std::int64_t before = outcome.head;
            for (const Item& item : items) {
                std::optional<std::string> stored;
                const Result existing = c.run(ItemHlc, {accountId, item.id});
                if (existing.rows() > 0)
                    stored = existing.text(0, 0);
                if (!incomingWins(stored, item.hlc)) {
                    ++outcome.ignored;
                    continue;
                }
                ++outcome.head;
                c.run(UpsertItem, {accountId, item.id, item.type, item.cipher, item.nonce, item.mac, item.hlc,
                                   item.deleted, item.updatedAt, outcome.head});
                ++outcome.applied;
            }
            if (outcome.head != before)
                c.run(SetHead, {accountId, outcome.head});
            tx.commit();
            return outcome;
        });
    }

    std::vector<AccountSummary> listAccounts() override {
        return run([&](Connection& c) {
            const Result r = c.run(ListAccounts, {});
            std::vector<AccountSummary> out;
            for (int i = 0; i < r.rows(); ++i)
                out.push_back(AccountSummary{r.text(i, 0), r.text(i, 1), r.integer(i, 2), r.integer(i, 3),
                                             r.integer(i, 4)});
            return out;
        });
    }

    std::vector<DeviceRecord> listDevices(const std::string& accountId) override {
        return run([&](Connection& c) {
            const Result r = c.run(ListDevices, {accountId});
            std::vector<DeviceRecord> out;
            for (int i = 0; i < r.rows(); ++i) {
                DeviceRecord d{r.text(i, 0),    r.text(i, 1),    r.text(i, 2),
                               r.integer(i, 3), r.integer(i, 4), std::nullopt};
                if (!r.isNull(i, 5))
                    d.revokedAt = r.integer(i, 5);
                out.push_back(std::move(d));
            }
            return out;
        });
    }

    bool revokeDevice(const std::string& accountId, const std::string& deviceId, std::int64_t now) override {
        return run([&](Connection& c) {
            Transaction tx(c);
            if (c.run(RevokeDevice, {accountId, deviceId, now}).affected() == 0)
                return false;
            c.run(DeleteDeviceTokens, {accountId, deviceId});
            tx.commit();
            return true;
        });
    }

    bool deleteAccount(const std::string& accountId) override {
        return run([&](Connection& c) {
            Transaction tx(c);
            if (c.run(LockAccount, {accountId}).rows() == 0)
                return false;
            c.run(DeleteAccountTokens, {accountId});
            c.run(DeleteAccountItems, {accountId});
            c.run(DeleteAccountDevices, {accountId});
            c.run(DeleteAccountRow, {accountId});
            tx.commit();
            return true;
        });
    }

private:
    TokenChannel openTokenChannel() {
        TokenChannel channel;
        openLease(channel.lease);
        return channel;
    }

    void openLease(std::optional<Lease>& lease) {
        lease.emplace(_pool.acquire());
        guarded(*lease, [&] { (*lease)->ensureUsable(); });
    }

    static void sendTokens(TokenChannel& channel, const std::vector<std::string>& hashes) {
        Lease& lease = *channel.lease;
        guarded(lease, [&] {
            if (hashes.size() == 1)
                lease->send(FindToken, {hashes[0]});
            else
                lease->send(FindTokens, {textArray(hashes)});
        });
    }

    TokenLookup::Found receiveTokens(TokenChannel& channel, const std::vector<std::string>& hashes) {
        try {
            return tokensFrom(guarded(*channel.lease, [&] { return (*channel.lease)->receive(); }));
        } catch (const StorageError&) {
            if (!channel.lease->isBroken())
                throw;
        }
        // The connection was lost (the database restarted). A lookup changes nothing,
        // so it is asked once more on a fresh connection.
        channel.lease.reset();
        openLease(channel.lease);
        sendTokens(channel, hashes);
        return tokensFrom(guarded(*channel.lease, [&] { return (*channel.lease)->receive(); }));
    }

    static TokenLookup::Found tokensFrom(const Result& r) {
        TokenLookup::Found found;
        for (int i = 0; i < r.rows(); ++i)
            found.emplace(r.text(i, 0),
                          TokenRecord{r.text(i, 1), r.text(i, 2), r.integer(i, 3), r.boolean(i, 4), r.integer(i, 5)});
        return found;
    }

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
                if (lost)
                    lease.markBroken();
                if (!lost || attempt > 0 || lease->completed > 0)
                    throw;
            }
        }
    }

    void migrate(Connection& c) {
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
        tx.commit();
    }

    std::string loadSecret(Connection& c) {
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

    ConnectionPool<Connection> _pool;
    std::string _secret;
    TokenLookup _tokens;
};

} // namespace

std::unique_ptr<Storage> openPostgresStorage(const StorageOptions& options) {
    return std::make_unique<PostgresStorage>(options);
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
