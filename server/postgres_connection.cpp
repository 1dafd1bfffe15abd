#include "server/postgres_connection.h"

#include <array>
#include <optional>

namespace velmor::server::pg {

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

Connection::Connection(const std::string& location) {
    conn = PQconnectdb(location.c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        fail(conn, nullptr, "cannot connect");
    // Server notices ("relation already exists, skipping") are not for our log.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    prepareSession();
}

void Connection::prepareSession() {
    if (PQsetClientEncoding(conn, "UTF8") != 0)
        fail(conn, nullptr, "cannot select UTF-8");
    PQclear(PQexec(conn, "DEALLOCATE ALL"));
    for (int i = 0; i < StatementCount; ++i) {
        // Statements need the schema; before the first migration they are prepared later.
        Result r(PQprepare(conn, statementName(i), statementText(i), 0, nullptr));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            _prepared = false;
            return;
        }
    }
    _prepared = true;
}

void Connection::ensureUsable() {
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

Result Connection::exec(const char* sql) {
    Result r(PQexec(conn, sql));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(conn, r.get(), "statement failed");
    ++completed;
    return r;
}

Result Connection::run(Statement statement, std::initializer_list<Param> params) {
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

void Connection::send(Statement statement, std::initializer_list<Param> params) {
    std::array<const char*, 16> values{};
    std::size_t n = 0;
    for (const Param& p : params)
        values[n++] = p.value.c_str();
    if (PQsendQueryPrepared(conn, statementName(statement), static_cast<int>(n), values.data(), nullptr,
                            nullptr, 0) != 1)
        fail(conn, nullptr, "cannot send a query");
}

Result Connection::receive() {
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

std::vector<Result>
Connection::pipeline(const std::vector<std::pair<Statement, std::vector<Param>>>& statements) {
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

} // namespace velmor::server::pg
