#include "server/postgres_storage.h"

#include "server/batched_lookup.h"
#include "server/connection_pool.h"
#include "server/crypto_util.h"
#include "server/text_util.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <libpq-fe.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unistd.h>

namespace velmor::server {

namespace {

// Any constant shared by every velmor-server process: serialises schema migration.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7355608120)";

// Failed sign-ins, one row per failure, seen by every process. Not part of the
// versioned schema: it holds no account data, and any version of the server may
// create it.
constexpr const char* kAttemptTable =
    "CREATE TABLE IF NOT EXISTS failed_attempts (scope TEXT NOT NULL, key TEXT NOT NULL, at BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS failed_attempts_key ON failed_attempts (scope, key, at)";

// Every change that may end a token's validity is announced on this channel, so the
// processes drop what they keep in memory (see TokenWatch).
constexpr const char* kTokenChannel = "velmor_tokens";
constexpr const char* kNotifyTokens = "NOTIFY velmor_tokens";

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
    FindHead,
    FindHeads,
    TouchToken,
    DeleteToken,
    DeleteIdleTokens,
    ItemsAfter,
    LockAccountHead,
    PushItems,
    ListAccounts,
    ListDevices,
    RevokeDevice,
    DeleteDeviceTokens,
    LockAccount,
    DeleteAccountTokens,
    DeleteAccountItems,
    DeleteAccountDevices,
    DeleteAccountRow,
    CountFailures,
    RecordFailure,
    ForgetFailures,
    SweepFailures,
    StatementCount
};

// An expression whose "C"-collation (byte) order is the UTF-16 code-unit order of the
// text `column`. UTF-8 byte order is code-point order, which differs from UTF-16's
// only in that U+E000..U+FFFF (lead bytes EE, EF) sort after the supplementary
// planes (lead bytes F0..F4) in UTF-16. EE and EF occur in UTF-8 only as lead
// bytes, so the key reads the bytes as Latin-1 characters and moves those two
// after F4 (to F5, F6).
// A condition that the token whose hash is the parameter `hash` still stands for the
// account `account`: its row exists and its device is not revoked.
#define VELMOR_TOKEN_HOLDS(hash, account)                                                                    \
    "EXISTS (SELECT 1 FROM tokens t JOIN devices d ON d.account_id = t.account_id AND "                       \
    "d.device_id = t.device_id WHERE t.token_hash = " hash " AND t.account_id = " account " AND "            \
    "d.revoked_at IS NULL)"

#define VELMOR_HLC_KEY(column)                                                                               \
    "translate(convert_from(convert_to(" column ", 'UTF8'), 'LATIN1'), chr(238) || chr(239), "                \
    "chr(245) || chr(246)) COLLATE \"C\""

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
    // Feed heads by token hash, only for tokens that still exist. That is all
    // VELMOR_TOKEN_HOLDS asks here: a revocation deletes the device's tokens in the
    // transaction that marks it, and a revoked device is given no new token. This is
    // the statement of every up-to-date pull answered from memory, so it stays two
    // index lookups.
    "SELECT t.token_hash, a.head FROM tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1",
    "SELECT t.token_hash, a.head FROM tokens t JOIN accounts a ON a.id = t.account_id "
    "WHERE t.token_hash = ANY ($1::text[])",
    "UPDATE tokens SET last_used_at = $2 WHERE token_hash = $1 AND last_used_at < $2",
    "DELETE FROM tokens WHERE token_hash = $1",
    "DELETE FROM tokens WHERE last_used_at < $1",
    // The head and the page in one statement, so they are of the same moment, and no
    // rows unless the token $4 still holds.
    "SELECT a.head, i.item_id, i.type, i.cipher, i.nonce, i.mac, i.hlc, i.deleted, i.updated_at, i.position "
    "FROM accounts a LEFT JOIN LATERAL (SELECT * FROM items WHERE account_id = a.id AND position > $2 "
    "ORDER BY position LIMIT $3) i ON true WHERE a.id = $1 AND " VELMOR_TOKEN_HOLDS("$4", "a.id")
    " ORDER BY i.position",
    "SELECT head FROM accounts WHERE id = $1 FOR NO KEY UPDATE",
    // A whole push in one statement, run after LockAccountHead in the same transaction
    // (so its snapshot sees every earlier push). The items arrive as parallel arrays in
    // push order, already thinned by the caller (see PostgresStorage::push) so that the
    // clock texts of one id rise strictly along the push and `last` marks the last item
    // of each id. An item then wins when its clock text is greater than the stored
    // one; the winners of one id are a tail of its items, so the one written is the
    // last item, when it wins. Winners take head + 1, head + 2, ... in push order.
    // Clock texts compare in UTF-16 code-unit order through VELMOR_HLC_KEY. Unless the
    // token $11 still holds, `account` is empty: nothing is written and no row is
    // answered.
    "WITH incoming AS (SELECT u.* FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
    "$7::text[], $8::boolean[], $9::bigint[], $10::boolean[]) WITH ORDINALITY "
    "AS u(id, type, cipher, nonce, mac, hlc, deleted, updated_at, last, ord)), "
    "account AS (SELECT a.head FROM accounts a WHERE a.id = $1 AND " VELMOR_TOKEN_HOLDS("$11", "a.id") "), "
    "winners AS (SELECT i.*, a.head + row_number() OVER (ORDER BY i.ord) AS position FROM incoming i "
    "CROSS JOIN account a LEFT JOIN items s ON s.account_id = $1 AND s.item_id = i.id "
    "WHERE s.hlc IS NULL OR " VELMOR_HLC_KEY("i.hlc") " > " VELMOR_HLC_KEY("s.hlc") "), "
    "written AS (INSERT INTO items (account_id, item_id, type, cipher, nonce, mac, hlc, deleted, updated_at, "
    "position) SELECT $1, id, type, cipher, nonce, mac, hlc, deleted, updated_at, position FROM winners "
    "WHERE last ON CONFLICT (account_id, item_id) DO UPDATE SET type = excluded.type, "
    "cipher = excluded.cipher, nonce = excluded.nonce, mac = excluded.mac, hlc = excluded.hlc, "
    "deleted = excluded.deleted, updated_at = excluded.updated_at, position = excluded.position RETURNING 1), "
    "moved AS (UPDATE accounts SET head = head + (SELECT count(*) FROM winners) WHERE id = $1 "
    "AND EXISTS (SELECT 1 FROM winners) RETURNING head) "
    "SELECT (SELECT count(*) FROM winners), a.head + (SELECT count(*) FROM winners) FROM account a",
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
    "SELECT count(*) FROM failed_attempts WHERE scope = $1 AND key = $2 AND at > $3",
    // Records a failure and drops the key's failures that have left the window.
    "WITH expired AS (DELETE FROM failed_attempts WHERE scope = $1 AND key = $2 AND at <= $4) "
    "INSERT INTO failed_attempts (scope, key, at) VALUES ($1, $2, $3)",
    "DELETE FROM failed_attempts WHERE scope = $1 AND key = $2",
    "DELETE FROM failed_attempts WHERE scope = $1 AND at <= $2",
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

    // Runs the statements as one transaction in one round trip: they are sent
    // together with a single sync, so the server runs them in one implicit
    // transaction, each statement with a snapshot taken when it starts, and rolls all
    // of them back when one fails. Returns the answers in order.
    std::vector<Result> pipeline(const std::vector<std::pair<Statement, std::vector<Param>>>& statements) {
        if (PQenterPipelineMode(conn) != 1)
            fail(conn, nullptr, "cannot start a pipeline");
        for (const auto& [statement, params] : statements) {
            std::vector<const char*> values;
            values.reserve(params.size());
            for (const Param& p : params)
                values.push_back(p.value.c_str());
            if (PQsendQueryPrepared(conn, statementName(statement), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0) != 1)
                fail(conn, nullptr, "cannot send a query");
        }
        if (PQpipelineSync(conn) != 1)
            fail(conn, nullptr, "cannot send a query");

        std::vector<Result> answers;
        std::optional<Result> failure;
        for (std::size_t i = 0; i < statements.size() && PQstatus(conn) == CONNECTION_OK; ++i) {
            PGresult* answer = PQgetResult(conn);
            if (!answer)
                break;
            Result r(answer);
            // Each statement's answer ends with a null result.
            while (PGresult* extra = PQgetResult(conn))
                PQclear(extra);
            const auto status = PQresultStatus(r.get());
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
                answers.push_back(std::move(r));
            else if (!failure)
                failure.emplace(std::move(r));
        }
        // The sync's own answer ends the pipeline. Two empty reads in a row mean the
        // exchange is out of step; the connection then stays in pipeline mode and is
        // dropped as not idle.
        for (int empty = 0; empty < 2 && PQstatus(conn) == CONNECTION_OK;) {
            PGresult* answer = PQgetResult(conn);
            if (!answer) {
                ++empty;
                continue;
            }
            empty = 0;
            const bool synced = PQresultStatus(answer) == PGRES_PIPELINE_SYNC;
            PQclear(answer);
            if (synced)
                break;
        }
        if (PQstatus(conn) == CONNECTION_OK)
            PQexitPipelineMode(conn);
        if (failure)
            fail(conn, failure->get(), "query failed");
        if (answers.size() != statements.size())
            fail(conn, nullptr, "no answer");
        completed += static_cast<int>(answers.size());
        return answers;
    }

    // Whether the connection can be handed to the next operation.
    bool idle() const {
        return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
               PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
    }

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
    std::size_t size = 2;
    for (const std::string& value : values)
        size += value.size() + 3;
    std::string out;
    out.reserve(size);
    out += '{';
    for (const std::string& value : values) {
        if (out.size() > 1)
            out += ',';
        out += '"';
        // Runs without a character to escape are copied whole.
        std::size_t from = 0;
        for (std::size_t at = value.find_first_of("\"\\"); at != std::string::npos;
             at = value.find_first_of("\"\\", at + 1)) {
            out.append(value, from, at - from);
            out += '\\';
            from = at;
        }
        out.append(value, from, std::string::npos);
        out += '"';
    }
    out += '}';
    return out;
}

using Lease = ConnectionPool<Connection>::Lease;

// Listens on the token channel on a connection of its own and tells the watcher of
// every announcement. The watcher hears `reliable = true` once the listen is in
// place (and again after every reconnect: what was announced meanwhile is lost, so
// whatever it keeps must go), and `reliable = false` as soon as the connection is
// lost. TCP keep-alives find a silently dead connection within about half a minute.
class TokenWatch {
public:
    explicit TokenWatch(std::string location) : _location(std::move(location)) {}
    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;
    ~TokenWatch() {
        if (_thread.joinable()) {
            _stopping = true;
            const char byte = 0;
            (void)::write(_wake[1], &byte, 1);
            _thread.join();
        }
        for (const int fd : _wake)
            if (fd >= 0)
                ::close(fd);
    }

    // Called from one thread at a time (the storage's owner).
    void setWatcher(std::function<void(bool)> watcher) {
        const bool watching = static_cast<bool>(watcher);
        {
            std::lock_guard lock(_watcherMutex);
            _watcher = std::move(watcher);
        }
        if (watching && !_thread.joinable()) {
            if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
                throw StorageError("cannot create the token watch");
            _thread = std::thread([this] { loop(); });
        }
    }

private:
    void tell(bool reliable) {
        std::lock_guard lock(_watcherMutex);
        if (_watcher)
            _watcher(reliable);
    }

    void loop() {
        // Named after the process, so an operator can tell the watches apart.
        const std::string name = "velmor-server " + std::to_string(::getpid()) + " token watch";
        const char* keywords[] = {"dbname",          "keepalives",          "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "application_name",
                                  nullptr};
        const char* values[] = {_location.c_str(), "1", "10", "5", "3", name.c_str(), nullptr};
        while (!_stopping) {
            PGconn* conn = PQconnectdbParams(keywords, values, 1);
            if (PQstatus(conn) == CONNECTION_OK) {
                PQsetNoticeProcessor(
                    conn, [](void*, const char*) {}, nullptr);
                const std::string listen = std::string("LISTEN ") + kTokenChannel;
                PGresult* r = PQexec(conn, listen.c_str());
                const bool listening = PQresultStatus(r) == PGRES_COMMAND_OK;
                PQclear(r);
                if (listening) {
                    tell(true);
                    follow(conn);
                }
            }
            PQfinish(conn);
            tell(false);
            if (!_stopping)
                waitForWake(1000);
        }
    }

    // Returns when the connection is lost or the watch is stopping.
    void follow(PGconn* conn) {
        while (!_stopping) {
            pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if (PQconsumeInput(conn) != 1 || PQstatus(conn) != CONNECTION_OK)
                return;
            bool announced = false;
            while (PGnotify* note = PQnotifies(conn)) {
                PQfreemem(note);
                announced = true;
            }
            if (announced)
                tell(true);
        }
    }

    void waitForWake(int millis) {
        pollfd fd{_wake[0], POLLIN, 0};
        (void)::poll(&fd, 1, millis);
    }

    const std::string _location;
    std::mutex _watcherMutex;
    std::function<void(bool)> _watcher;
    std::atomic<bool> _stopping{false};
    int _wake[2] = {-1, -1};
    std::thread _thread;
};

// A connection lent to a batched lookup for as long as it keeps it busy.
struct TokenChannel {
    std::optional<Lease> lease;
};

using TokenLookup = BatchedLookup<std::string, TokenRecord, TokenChannel>;
using HeadLookup = BatchedLookup<std::string, std::int64_t, TokenChannel>;

// Token lookups (one per authenticated request not answered from memory) share one
// connection: under load they go out in batches of up to 64, pipelined, instead of a
// round trip each on every connection of the pool. Measured faster than more slots on
// small machines, and it leaves the rest of the pool to the other statements. Feed
// heads by token hash (one per pull whose token check was answered from memory,
// confirming the token) do the same on a connection of their own.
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
        : _watch(options.location), _pool(options.connections,
                [location = options.location] { return std::make_unique<Connection>(location); }),
          _tokens(kTokenSlots, kMaxTokenBatch,
                  TokenLookup::Source{[this] { return openTokenChannel(); },
                                      [](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                          sendLookup(channel, FindToken, FindTokens, hashes);
                                      },
                                      [this](TokenChannel& channel, const std::vector<std::string>& hashes) {
                                          return receiveLookup<TokenLookup::Found>(channel, FindToken,
                                                                                   FindTokens, hashes, tokensFrom);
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

    ~PostgresStorage() override { _watch.setWatcher({}); }

    std::string engine() const override { return "postgresql"; }

    void ping() override {
        run([](Connection& c) { c.exec("SELECT 1"); });
    }

    bool watchTokenChanges(std::function<void(bool reliable)> changed) override {
        _watch.setWatcher(std::move(changed));
        return true;
    }

    std::unique_ptr<AttemptLimiter> sharedLimiter(const std::string& scope, std::size_t limit,
                                                  std::int64_t windowMillis) override;

    // The shared failure counts (see SharedLimiter); keys are hashed by the caller.
    std::int64_t countFailures(const std::string& scope, const std::string& key, std::int64_t after) {
        return run([&](Connection& c) { return c.run(CountFailures, {scope, key, after}).integer(0, 0); });
    }
    void recordFailure(const std::string& scope, const std::string& key, std::int64_t now, std::int64_t expired) {
        run([&](Connection& c) { c.run(RecordFailure, {scope, key, now, expired}); });
        // Keys that are never tried again are swept now and then.
        if (_failuresRecorded.fetch_add(1) % 256 == 255)
            run([&](Connection& c) { c.run(SweepFailures, {scope, expired}); });
    }
    void forgetFailures(const std::string& scope, const std::string& key) {
        run([&](Connection& c) { c.run(ForgetFailures, {scope, key}); });
    }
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

    std::optional<std::int64_t> feedHead(const std::string& tokenHash) override { return _heads.find(tokenHash); }

    void touchToken(const std::string& tokenHash, std::int64_t now) override {
        run([&](Connection& c) { c.run(TouchToken, {tokenHash, now}); });
    }

    // Tokens deleted here were found expired or revoked; announcing it keeps every
    // process's memory of them in step with the table.
    void deleteToken(const std::string& tokenHash) override {
        run([&](Connection& c) {
            if (c.run(DeleteToken, {tokenHash}).affected() > 0)
                c.exec(kNotifyTokens);
        });
    }

    std::int64_t deleteIdleTokens(std::int64_t cutoff) override {
        return run([&](Connection& c) {
            const std::int64_t deleted = c.run(DeleteIdleTokens, {cutoff}).affected();
            if (deleted > 0)
                c.exec(kNotifyTokens);
            return deleted;
        });
    }

    std::optional<FeedPage> itemsAfter(const std::string& accountId, const std::string& tokenHash,
                                       std::int64_t since, int limit) override {
        return run([&](Connection& c) -> std::optional<FeedPage> {
            const Result r = c.run(ItemsAfter, {accountId, since, std::int64_t{limit}, tokenHash});
            if (r.rows() == 0)
                return std::nullopt;
            FeedPage page;
            page.head = r.integer(0, 0);
            page.items.reserve(static_cast<std::size_t>(r.rows()));
            for (int i = 0; i < r.rows(); ++i) {
                if (r.isNull(i, 1))
                    continue;
                page.items.push_back(Item{r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5),
                                          r.text(i, 6), r.boolean(i, 7), r.integer(i, 8), r.integer(i, 9)});
            }
            return page;
        });
    }

    std::optional<PushOutcome> push(const std::string& accountId, const std::string& tokenHash,
                                    const std::vector<Item>& items) override {
        // An item whose clock text is not greater than that of an earlier item of the
        // same id in this push loses whatever is stored (see incomingWins): it is left
        // out here, so the statement compares each item with the stored text only.
        std::vector<const Item*> rising;
        rising.reserve(items.size());
        std::unordered_map<std::string_view, std::size_t> lastOfId; // index into `rising`
        for (const Item& item : items) {
            const auto [found, isNew] = lastOfId.try_emplace(item.id, rising.size());
            if (!isNew) {
                if (compareUtf16(item.hlc, rising[found->second]->hlc) <= 0)
                    continue;
                found->second = rising.size();
            }
            rising.push_back(&item);
        }
        std::vector<std::string> ids, types, ciphers, nonces, macs, hlcs, deleted, updatedAt, last;
        for (std::size_t i = 0; i < rising.size(); ++i) {
            const Item& item = *rising[i];
            ids.push_back(item.id);
            types.push_back(item.type);
            ciphers.push_back(item.cipher);
            nonces.push_back(item.nonce);
            macs.push_back(item.mac);
            hlcs.push_back(item.hlc);
            deleted.push_back(item.deleted ? "true" : "false");
            updatedAt.push_back(std::to_string(item.updatedAt));
            last.push_back(lastOfId.at(item.id) == i ? "true" : "false");
        }
        const std::vector<std::pair<Statement, std::vector<Param>>> statements = {
            {LockAccountHead, {accountId}},
            {PushItems,
             {accountId, textArray(ids), textArray(types), textArray(ciphers), textArray(nonces), textArray(macs),
              textArray(hlcs), textArray(deleted), textArray(updatedAt), textArray(last), tokenHash}},
        };
        return run([&](Connection& c) -> std::optional<PushOutcome> {
            const std::vector<Result> answers = c.pipeline(statements);
            const Result& r = answers[1];
            if (r.rows() == 0)
                return std::nullopt;
            PushOutcome outcome;
            outcome.applied = r.integer(0, 0);
            outcome.ignored = static_cast<std::int64_t>(items.size()) - outcome.applied;
            outcome.head = r.integer(0, 1);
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
            c.exec(kNotifyTokens);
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
            c.exec(kNotifyTokens);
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

    // A batched lookup by text keys: `one` for a single key, `many` with an array.
    static void sendLookup(TokenChannel& channel, Statement one, Statement many, const std::vector<std::string>& keys) {
        Lease& lease = *channel.lease;
        guarded(lease, [&] {
            if (keys.size() == 1)
                lease->send(one, {keys[0]});
            else
                lease->send(many, {textArray(keys)});
        });
    }

    template <typename Found, typename Parse>
    Found receiveLookup(TokenChannel& channel, Statement one, Statement many, const std::vector<std::string>& keys,
                        Parse parse) {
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

    static HeadLookup::Found headsFrom(const Result& r) {
        HeadLookup::Found found;
        for (int i = 0; i < r.rows(); ++i)
            found.emplace(r.text(i, 0), r.integer(i, 1));
        return found;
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
                if (lost || !lease->idle())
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
        c.exec(kAttemptTable);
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

    TokenWatch _watch;
    ConnectionPool<Connection> _pool;
    std::string _secret;
    TokenLookup _tokens;
    HeadLookup _heads;
    std::atomic<std::uint64_t> _failuresRecorded{0};
};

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

std::unique_ptr<AttemptLimiter> PostgresStorage::sharedLimiter(const std::string& scope, std::size_t limit,
                                                               std::int64_t windowMillis) {
    return std::make_unique<SharedLimiter>(*this, scope, limit, windowMillis);
}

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
