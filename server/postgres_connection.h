#pragma once
// One libpq connection of the PostgreSQL engine and the pieces every statement uses:
// owned results, text parameters, transactions and array parameters.
//
// A Connection prepares every named statement (postgres_statements.h) when it opens
// and again after a reset. Before the schema exists the statements cannot be
// prepared; ensureUsable() prepares them on first use after the migration.
//
// Failures raise StorageError with only the server's primary message and SQLSTATE:
// details may quote stored values. Not thread-safe: a connection serves one thread
// at a time (the pool lends it out).

#include "server/connection_pool.h"
#include "server/postgres_statements.h"
#include "server/storage.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <libpq-fe.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::server::pg {

[[noreturn]] void fail(PGconn* conn, const PGresult* result, std::string_view what);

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
    // Statements completed since the current operation began (see PostgresStorage::run).
    int completed = 0;

    explicit Connection(const std::string& location);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { PQfinish(conn); }

    void prepareSession();
    // Resets a lost connection and prepares what is not prepared yet.
    void ensureUsable();

    // Runs SQL text (no parameters).
    Result exec(const char* sql);
    // Runs a prepared statement and waits for its answer.
    Result run(Statement statement, std::initializer_list<Param> params);
    // Sends a prepared statement without waiting for its answer; receive() reads it.
    void send(Statement statement, std::initializer_list<Param> params);
    Result receive();

    // Runs the statements as one transaction in one round trip: they are sent
    // together with a single sync, so the server runs them in one implicit
    // transaction, each statement with a snapshot taken when it starts, and rolls all
    // of them back when one fails. Returns the answers in order.
    std::vector<Result> pipeline(const std::vector<std::pair<Statement, std::vector<Param>>>& statements);

    // Whether the connection can be handed to the next operation.
    bool idle() const {
        return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
               PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
    }

private:
    bool _prepared = false;
};

using Lease = ConnectionPool<Connection>::Lease;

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
std::string textArray(const std::vector<std::string>& values);

} // namespace velmor::server::pg
