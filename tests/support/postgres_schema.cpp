/*
 * Creates a randomly named schema in the constructor and drops it in the destructor, each time
 * over a short-lived connection that execute() opens and closes. The constructor fills _location
 * only after the schema exists; if it returns early, _location stays empty, which available()
 * reports as false, and _reason holds the cause.
 */
#include "support/postgres_schema.h"

#include "support/peers.h"

#include <QUuid>
#include <libpq-fe.h>

namespace velmor::test {

namespace {

// Runs `sql` on a connection of its own; empty when it succeeded, else the reason.
QString execute(const QString& url, const QString& sql) {
    PGconn* conn = PQconnectdb(url.toUtf8().constData());
    QString error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    } else {
        // libpq prints notices to stderr by default, and DROP SCHEMA CASCADE raises them for the
        // objects it takes along.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        PGresult* result = PQexec(conn, sql.toUtf8().constData());
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        PQclear(result);
    }
    PQfinish(conn);
    return error;
}

} // namespace

PostgresSchema::PostgresSchema() : _base(env("VELMOR_TEST_PG_URL")) {
    if (_base.isEmpty()) {
        _reason = QStringLiteral("PostgreSQL (VELMOR_TEST_PG_URL is not set; scripts/test starts one)");
        return;
    }
    // Only hexadecimal digits after a fixed prefix: safe as an unquoted identifier.
    _schema = QStringLiteral("client_test_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
    if (const QString error = execute(_base, QStringLiteral("CREATE SCHEMA ") + _schema); !error.isEmpty()) {
        _reason = QStringLiteral("PostgreSQL at %1: %2").arg(_base, error);
        // An empty name tells the destructor that there is nothing to drop.
        _schema.clear();
        return;
    }
    // A base ending in "/db" gains "?options=...", one ending in "/db?a=b" gains "&options=...".
    // The "=" inside the value is written as %3D.
    _location = _base + (_base.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) +
                QStringLiteral("options=-csearch_path%3D") + _schema;
}

PostgresSchema::~PostgresSchema() {
    if (!_schema.isEmpty())
        execute(_base, QStringLiteral("DROP SCHEMA ") + _schema + QStringLiteral(" CASCADE"));
}

} // namespace velmor::test
