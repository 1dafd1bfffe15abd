#pragma once
// A PostgreSQL schema of its own for one client test, on the server that
// VELMOR_TEST_PG_URL names (scripts/test starts one on loopback), dropped with
// everything in it when the object goes. location() is the connection URL that
// selects it, to hand to velmor-server (ServerFixture::setDatabase); several server
// processes given the same location share one database.
//
//   PostgresSchema schema;
//   VELMOR_REQUIRE_PEER(schema.available(), schema.unavailableReason());
//   server.setDatabase(schema.location());

#include <QString>

namespace velmor::test {

class PostgresSchema {
public:
    PostgresSchema();
    ~PostgresSchema();
    PostgresSchema(const PostgresSchema&) = delete;
    PostgresSchema& operator=(const PostgresSchema&) = delete;

    bool available() const { return !_location.isEmpty(); }
    QString unavailableReason() const { return _reason; }
    QString location() const { return _location; }

private:
    QString _base;
    QString _schema;
    QString _location;
    QString _reason;
};

} // namespace velmor::test
