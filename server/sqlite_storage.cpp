#include "server/sqlite_storage.h"

#include "server/connection_pool.h"
#include "server/crypto_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace velmor::server {

namespace {

// A condition that the token whose hash is bound to ?4 still stands for the account
// `a`: its row exists and its device is not revoked.
#define VELMOR_TOKEN_HOLDS                                                                                   \
    "EXISTS (SELECT 1 FROM tokens t JOIN devices d ON d.account_id = t.account_id AND "                       \
    "d.device_id = t.device_id WHERE t.token_hash = ?4 AND t.account_id = a.id AND d.revoked_at IS NULL)"

// Failed sign-ins, one row per failure (see SqliteStorage::recordFailures). Not part
// of the versioned schema: it holds no account data, and any version of the server
// may create it.
constexpr const char* kAttemptTable =
    "CREATE TABLE IF NOT EXISTS failed_attempts (scope TEXT NOT NULL, key TEXT NOT NULL, "
    "at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS failed_attempts_key ON failed_attempts (scope, key, at)";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw StorageError("SQLite: " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

struct Connection {
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (auto& [sql, statement] : statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    }

    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(db, "statement failed");
    }

    // Prepared once per connection, keyed by the statement's text literal.
    sqlite3_stmt* prepare(const char* sql) {
        auto found = statements.find(sql);
        if (found != statements.end())
            return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            fail(db, "prepare failed");
        statements.emplace(sql, statement);
        return statement;
    }
};

// One use of a prepared statement; resets it when done.
class Query {
public:
    Query(Connection& connection, const char* sql)
        : _db(connection.db), _statement(connection.prepare(sql)) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        sqlite3_reset(_statement);
        sqlite3_clear_bindings(_statement);
    }

    Query& bind(int index, std::string_view text) {
        check(
            sqlite3_bind_text64(_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Query& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(_statement, index, value));
        return *this;
    }

    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(_db, "query failed");
    }
    void run() {
        while (step()) {
        }
    }

    std::string text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(_statement, column)))
                    : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(_statement, column); }
    bool isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }
    std::int64_t changes() const { return sqlite3_changes64(_db); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            fail(_db, "bind failed");
    }

    sqlite3* _db;
    sqlite3_stmt* _statement;
};

std::unique_ptr<Connection> openConnection(const std::string& path, bool create) {
    auto connection = std::make_unique<Connection>();
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr) != SQLITE_OK)
        fail(connection->db, "cannot open " + path);
    sqlite3_extended_result_codes(connection->db, 1);
    // Other processes (admin commands) may hold the write lock briefly.
    sqlite3_busy_timeout(connection->db, 10000);
    connection->exec("PRAGMA foreign_keys = ON");
    connection->exec("PRAGMA synchronous = FULL");
    return connection;
}

class SqliteStorage final : public Storage {
public:
    SqliteStorage(const StorageOptions& options)
        : _path(options.location),
          _pool(options.connections, [path = options.location] { return openConnection(path, false); }) {
        auto first = openConnection(_path, options.create);
        {
            Query mode(*first, "PRAGMA journal_mode = WAL");
            if (!mode.step() || mode.text(0) != "wal")
                throw StorageError("SQLite: cannot switch " + _path + " to write-ahead logging");
        }
        migrate(*first);
        _secret = loadSecret(*first);
        _pool.adopt(std::move(first));
    }

    std::string engine() const override { return "sqlite"; }

    void ping() override {
        auto c = _pool.acquire();
        Query(*c, "SELECT 1").run();
    }
    std::string serverSecret() const override { return _secret; }

    bool createAccount(const NewAccount& account, const DeviceInfo& device, const std::string& tokenHash,
                       std::int64_t now) override {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        {
            Query insert(*c, "INSERT INTO accounts (id, email, auth_salt, auth_hash, kdf, wrapped_cipher, "
                             "wrapped_nonce, wrapped_mac, head, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9) ON CONFLICT (email) DO NOTHING");
            insert.bind(1, account.id)
                .bind(2, account.email)
                .bind(3, account.authSalt)
                .bind(4, account.authHash);
            insert.bind(5, account.kdfJson)
                .bind(6, account.wrappedKey.cipher)
                .bind(7, account.wrappedKey.nonce);
            insert.bind(8, account.wrappedKey.mac).bind(9, now).run();
            if (insert.changes() == 0)
                return false;
        }
        upsertDevice(*c, account.id, device, now);
        insertToken(*c, tokenHash, account.id, device.id, now);
        tx.commit();
        return true;
    }

    std::optional<AccountRecord> findAccountByEmail(const std::string& email) override {
        auto c = _pool.acquire();
        Query q(*c,
                "SELECT id, email, auth_salt, auth_hash, kdf, wrapped_cipher, wrapped_nonce, wrapped_mac, "
                "created_at FROM accounts WHERE email = ?1");
        q.bind(1, email);
        if (!q.step())
            return std::nullopt;
        return AccountRecord{q.text(0),   q.text(1), q.text(2),
                             q.text(3),   q.text(4), WrappedKey{q.text(5), q.text(6), q.text(7)},
                             q.integer(8)};
    }

    SignInOutcome signIn(const std::string& accountId, const DeviceInfo& device, const std::string& tokenHash,
                         std::int64_t now) override {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        {
            Query account(*c, "SELECT 1 FROM accounts WHERE id = ?1");
            if (!account.bind(1, accountId).step())
                return SignInOutcome::AccountGone;
        }
        {
            Query known(*c, "SELECT revoked_at FROM devices WHERE account_id = ?1 AND device_id = ?2");
            if (known.bind(1, accountId).bind(2, device.id).step() && !known.isNull(0))
                return SignInOutcome::DeviceRevoked;
        }
        upsertDevice(*c, accountId, device, now);
        insertToken(*c, tokenHash, accountId, device.id, now);
        tx.commit();
        return SignInOutcome::Ok;
    }

    std::optional<TokenRecord> findToken(const std::string& tokenHash) override {
        auto c = _pool.acquire();
        Query q(*c, "SELECT t.account_id, t.device_id, t.last_used_at, d.revoked_at IS NOT NULL, a.head "
                    "FROM tokens t "
                    "JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
                    "JOIN accounts a ON a.id = t.account_id "
                    "WHERE t.token_hash = ?1");
        if (!q.bind(1, tokenHash).step())
            return std::nullopt;
        return TokenRecord{q.text(0), q.text(1), q.integer(2), q.integer(3) != 0, q.integer(4)};
    }

    void touchToken(const std::string& tokenHash, std::int64_t now) override {
        auto c = _pool.acquire();
        std::lock_guard lock(_writeMutex);
        Query q(*c, "UPDATE tokens SET last_used_at = ?2 WHERE token_hash = ?1 AND last_used_at < ?2");
        q.bind(1, tokenHash).bind(2, now).run();
    }

    void deleteToken(const std::string& tokenHash) override {
        auto c = _pool.acquire();
        std::lock_guard lock(_writeMutex);
        Query q(*c, "DELETE FROM tokens WHERE token_hash = ?1");
        q.bind(1, tokenHash).run();
    }

    std::int64_t deleteIdleTokens(std::int64_t cutoff) override {
        auto c = _pool.acquire();
        std::lock_guard lock(_writeMutex);
        Query q(*c, "DELETE FROM tokens WHERE last_used_at < ?1");
        q.bind(1, cutoff).run();
        return q.changes();
    }

    std::optional<std::int64_t> feedHead(const std::string& tokenHash) override {
        auto c = _pool.acquire();
        Query q(*c, "SELECT a.head FROM tokens t "
                    "JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
                    "AND d.revoked_at IS NULL JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = ?1");
        if (!q.bind(1, tokenHash).step())
            return std::nullopt;
        return q.integer(0);
    }

    std::optional<FeedPage> itemsAfter(const std::string& accountId, const std::string& tokenHash,
                                       std::int64_t since, int limit) override {
        auto c = _pool.acquire();
        // One statement, so the head, the items and the token's standing are of the same moment.
        Query q(*c, "SELECT a.head, i.item_id, i.type, i.cipher, i.nonce, i.mac, i.hlc, i.deleted, i.updated_at, "
                    "i.position FROM accounts a LEFT JOIN (SELECT * FROM items WHERE account_id = ?1 AND "
                    "position > ?2 ORDER BY position LIMIT ?3) i ON 1 WHERE a.id = ?1 AND " VELMOR_TOKEN_HOLDS
                    " ORDER BY i.position");
        q.bind(1, accountId).bind(2, since).bind(3, static_cast<std::int64_t>(limit)).bind(4, tokenHash);
        std::optional<FeedPage> page;
        while (q.step()) {
            if (!page)
                page.emplace().head = q.integer(0);
            if (q.isNull(1))
                continue;
            page->items.push_back(Item{q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6),
                                       q.integer(7) != 0, q.integer(8), q.integer(9)});
        }
        return page;
    }

    std::optional<PushOutcome> push(const std::string& accountId, const std::string& tokenHash,
                                    const std::vector<Item>& items) override {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        PushOutcome outcome;
        {
            Query head(*c, "SELECT a.head FROM accounts a WHERE a.id = ?1 AND " VELMOR_TOKEN_HOLDS);
            if (!head.bind(1, accountId).bind(4, tokenHash).step())
                return std::nullopt;
            outcome.head = head.integer(0);
        }
        const std::int64_t before = outcome.head;
        for (const Item& item : items) {
            std::optional<std::string> stored;
            {
                Query q(*c, "SELECT hlc FROM items WHERE account_id = ?1 AND item_id = ?2");
                if (q.bind(1, accountId).bind(2, item.id).step())
                    stored = q.text(0);
            }
            if (!incomingWins(stored, item.hlc)) {
                ++outcome.ignored;
                continue;
            }
            ++outcome.head;
            Query upsert(*c,
                         "INSERT INTO items (account_id, item_id, type, cipher, nonce, mac, hlc, deleted, "
                         "updated_at, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                         "ON CONFLICT (account_id, item_id) DO UPDATE SET type = excluded.type, "
                         "cipher = excluded.cipher, nonce = excluded.nonce, mac = excluded.mac, "
                         "hlc = excluded.hlc, deleted = excluded.deleted, updated_at = excluded.updated_at, "
                         "position = excluded.position");
            upsert.bind(1, accountId)
                .bind(2, item.id)
                .bind(3, item.type)
                .bind(4, item.cipher)
                .bind(5, item.nonce);
            upsert.bind(6, item.mac).bind(7, item.hlc).bind(8, std::int64_t{item.deleted ? 1 : 0});
            upsert.bind(9, item.updatedAt).bind(10, outcome.head).run();
            ++outcome.applied;
        }
        if (outcome.head != before) {
            Query q(*c, "UPDATE accounts SET head = ?2 WHERE id = ?1");
            q.bind(1, accountId).bind(2, outcome.head).run();
        }
        tx.commit();
        return outcome;
    }

    std::vector<AccountSummary> listAccounts() override {
        auto c = _pool.acquire();
        Query q(*c, "SELECT a.id, a.email, a.created_at, "
                    "(SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id), "
                    "(SELECT COUNT(*) FROM items i WHERE i.account_id = a.id) "
                    "FROM accounts a ORDER BY a.email");
        std::vector<AccountSummary> out;
        while (q.step())
            out.push_back(AccountSummary{q.text(0), q.text(1), q.integer(2), q.integer(3), q.integer(4)});
        return out;
    }

    std::vector<DeviceRecord> listDevices(const std::string& accountId) override {
        auto c = _pool.acquire();
        Query q(*c, "SELECT device_id, name, platform, created_at, last_seen_at, revoked_at FROM devices "
                    "WHERE account_id = ?1 ORDER BY created_at, device_id");
        q.bind(1, accountId);
        std::vector<DeviceRecord> out;
        while (q.step()) {
            DeviceRecord d{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4), std::nullopt};
            if (!q.isNull(5))
                d.revokedAt = q.integer(5);
            out.push_back(std::move(d));
        }
        return out;
    }

    bool revokeDevice(const std::string& accountId, const std::string& deviceId, std::int64_t now) override {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        {
            Query q(*c, "UPDATE devices SET revoked_at = COALESCE(revoked_at, ?3) "
                        "WHERE account_id = ?1 AND device_id = ?2");
            q.bind(1, accountId).bind(2, deviceId).bind(3, now).run();
            if (q.changes() == 0)
                return false;
        }
        Query q(*c, "DELETE FROM tokens WHERE account_id = ?1 AND device_id = ?2");
        q.bind(1, accountId).bind(2, deviceId).run();
        tx.commit();
        return true;
    }

    bool deleteAccount(const std::string& accountId) override {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        for (const char* sql :
             {"DELETE FROM tokens WHERE account_id = ?1", "DELETE FROM items WHERE account_id = ?1",
              "DELETE FROM devices WHERE account_id = ?1"}) {
            Query q(*c, sql);
            q.bind(1, accountId).run();
        }
        Query q(*c, "DELETE FROM accounts WHERE id = ?1");
        q.bind(1, accountId).run();
        const bool existed = q.changes() > 0;
        tx.commit();
        return existed;
    }

    std::unique_ptr<AttemptLimiter> sharedLimiter() override;

    // Failed sign-ins, counted in the database file so that every process on it sees
    // them; keys are stored as their SHA-256. allows() is a plain read. record() counts
    // and records inside one write transaction, which holds this process's write lock
    // and SQLite's, so no other attempt, in this process or another, counts or records
    // in between.
    bool failuresAllowed(const std::vector<AttemptKey>& keys, std::int64_t now) {
        auto c = _pool.acquire();
        return failuresAllowed(*c, keys, now);
    }

    bool recordFailures(const std::vector<AttemptKey>& keys, std::int64_t now) {
        auto c = _pool.acquire();
        WriteTransaction tx(*this, *c);
        if (!failuresAllowed(*c, keys, now))
            return false;
        for (const AttemptKey& key : keys) {
            const std::string hash = toHex(sha256(key.key));
            Query(*c, "DELETE FROM failed_attempts WHERE scope = ?1 AND key = ?2 AND at <= ?3")
                .bind(1, key.scope)
                .bind(2, hash)
                .bind(3, now - key.windowMillis)
                .run();
            Query(*c, "INSERT INTO failed_attempts (scope, key, at) VALUES (?1, ?2, ?3)")
                .bind(1, key.scope)
                .bind(2, hash)
                .bind(3, now)
                .run();
            // Keys that are never tried again are swept now and then.
            if (++_failuresRecorded % 256 == 0)
                Query(*c, "DELETE FROM failed_attempts WHERE scope = ?1 AND at <= ?2")
                    .bind(1, key.scope)
                    .bind(2, now - key.windowMillis)
                    .run();
        }
        tx.commit();
        return true;
    }

    void forgetFailures(const AttemptKey& key) {
        auto c = _pool.acquire();
        std::lock_guard lock(_writeMutex);
        Query(*c, "DELETE FROM failed_attempts WHERE scope = ?1 AND key = ?2")
            .bind(1, key.scope)
            .bind(2, toHex(sha256(key.key)))
            .run();
    }

private:
    static bool failuresAllowed(Connection& c, const std::vector<AttemptKey>& keys, std::int64_t now) {
        for (const AttemptKey& key : keys) {
            Query q(c, "SELECT count(*) FROM failed_attempts WHERE scope = ?1 AND key = ?2 AND at > ?3");
            q.bind(1, key.scope).bind(2, toHex(sha256(key.key))).bind(3, now - key.windowMillis);
            if (q.step() && q.integer(0) >= static_cast<std::int64_t>(key.limit))
                return false;
        }
        return true;
    }

    // BEGIN IMMEDIATE takes SQLite's write lock at once, so a transaction never
    // fails half-way for want of it; rolled back unless committed.
    class WriteTransaction {
    public:
        WriteTransaction(SqliteStorage& storage, Connection& connection)
            : _lock(storage._writeMutex), _connection(connection) {
            _connection.exec("BEGIN IMMEDIATE");
        }
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;
        ~WriteTransaction() {
            if (!_done)
                sqlite3_exec(_connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void commit() {
            _connection.exec("COMMIT");
            _done = true;
        }

    private:
        std::lock_guard<std::mutex> _lock;
        Connection& _connection;
        bool _done = false;
    };

    void upsertDevice(Connection& c, const std::string& accountId, const DeviceInfo& device,
                      std::int64_t now) {
        Query q(c,
                "INSERT INTO devices (account_id, device_id, name, platform, created_at, last_seen_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (account_id, device_id) DO UPDATE SET "
                "name = excluded.name, platform = excluded.platform, last_seen_at = excluded.last_seen_at");
        q.bind(1, accountId)
            .bind(2, device.id)
            .bind(3, device.name)
            .bind(4, device.platform)
            .bind(5, now)
            .run();
    }

    void insertToken(Connection& c, const std::string& tokenHash, const std::string& accountId,
                     const std::string& deviceId, std::int64_t now) {
        Query q(c, "INSERT INTO tokens (token_hash, account_id, device_id, created_at, last_used_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?4)");
        q.bind(1, tokenHash).bind(2, accountId).bind(3, deviceId).bind(4, now).run();
    }

    void migrate(Connection& c) {
        WriteTransaction tx(*this, c);
        c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        std::int64_t version = 0;
        {
            Query q(c, "SELECT version FROM schema_version");
            if (q.step())
                version = q.integer(0);
            else
                Query(c, "INSERT INTO schema_version (version) VALUES (0)").run();
        }
        if (version > kSchemaVersion)
            throw StorageError("the database " + _path +
                               " was written by a newer velmor-server (schema version " +
                               std::to_string(version) + ")");
        for (; version < kSchemaVersion; ++version)
            c.exec(kSchemaMigrations[version]);
        Query(c, "UPDATE schema_version SET version = ?1").bind(1, version).run();
        c.exec(kAttemptTable);
        tx.commit();
    }

    std::string loadSecret(Connection& c) {
        WriteTransaction tx(*this, c);
        Query(c,
              "INSERT INTO settings (name, value) VALUES ('server_secret', ?1) ON CONFLICT (name) DO NOTHING")
            .bind(1, toHex(randomBytes(32)))
            .run();
        Query q(c, "SELECT value FROM settings WHERE name = 'server_secret'");
        if (!q.step())
            throw StorageError("SQLite: the server secret is missing");
        auto secret = fromHex(q.text(0));
        if (!secret || secret->size() < 16)
            throw StorageError("SQLite: the stored server secret is damaged");
        tx.commit();
        return *secret;
    }

    std::string _path;
    ConnectionPool<Connection> _pool;
    std::mutex _writeMutex;
    std::string _secret;
    std::uint64_t _failuresRecorded = 0; // under _writeMutex
};

class SqliteLimiter final : public AttemptLimiter {
public:
    explicit SqliteLimiter(SqliteStorage& storage) : _storage(storage) {}
    bool allows(const std::vector<AttemptKey>& keys, std::int64_t now) override {
        return _storage.failuresAllowed(keys, now);
    }
    bool record(const std::vector<AttemptKey>& keys, std::int64_t now) override {
        return _storage.recordFailures(keys, now);
    }
    void forget(const AttemptKey& key) override { _storage.forgetFailures(key); }

private:
    SqliteStorage& _storage;
};

std::unique_ptr<AttemptLimiter> SqliteStorage::sharedLimiter() {
    return std::make_unique<SqliteLimiter>(*this);
}

// A new database is created readable by its owner only: it holds the server secret
// and every account's key hashes and wrapped keys.
void createPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw StorageError("cannot create the database file " + path + ": " + std::strerror(errno));
}

} // namespace

std::unique_ptr<Storage> openSqliteStorage(const StorageOptions& options) {
    if (options.location.empty())
        throw StorageError("no database path given");
    struct stat info {};
    if (::stat(options.location.c_str(), &info) != 0) {
        if (!options.create)
            throw StorageError("no database at " + options.location);
        createPrivateFile(options.location);
    }
    return std::make_unique<SqliteStorage>(options);
}

} // namespace velmor::server
