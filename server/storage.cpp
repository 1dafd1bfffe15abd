#include "server/storage.h"

#include "server/postgres_storage.h"
#include "server/sqlite_storage.h"
#include "server/text_util.h"

namespace velmor::server {

// One text for both engines: SQLite reads BIGINT as an integer column and BOOLEAN as
// a numeric one (0 or 1); PostgreSQL takes them as they are.
const char* const kSchemaMigrations[kSchemaVersion] = {
    R"sql(
CREATE TABLE settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    auth_salt TEXT NOT NULL,
    auth_hash TEXT NOT NULL,
    kdf TEXT NOT NULL,
    wrapped_cipher TEXT NOT NULL,
    wrapped_nonce TEXT NOT NULL,
    wrapped_mac TEXT NOT NULL,
    head BIGINT NOT NULL DEFAULT 0,
    created_at BIGINT NOT NULL
);
CREATE TABLE devices (
    account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    last_seen_at BIGINT NOT NULL,
    revoked_at BIGINT,
    PRIMARY KEY (account_id, device_id)
);
CREATE TABLE tokens (
    token_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    last_used_at BIGINT NOT NULL,
    FOREIGN KEY (account_id, device_id) REFERENCES devices (account_id, device_id) ON DELETE CASCADE
);
CREATE INDEX tokens_last_used ON tokens (last_used_at);
CREATE INDEX tokens_device ON tokens (account_id, device_id);
CREATE TABLE items (
    account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    type TEXT NOT NULL,
    cipher TEXT NOT NULL,
    nonce TEXT NOT NULL,
    mac TEXT NOT NULL,
    hlc TEXT NOT NULL,
    deleted BOOLEAN NOT NULL,
    updated_at BIGINT NOT NULL,
    position BIGINT NOT NULL,
    PRIMARY KEY (account_id, item_id)
);
CREATE UNIQUE INDEX items_feed ON items (account_id, position);
)sql",
};

bool incomingWins(const std::optional<std::string>& storedHlc, const std::string& incomingHlc) {
    return !storedHlc || compareUtf16(incomingHlc, *storedHlc) > 0;
}

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Storage> openStorage(const StorageOptions& options) {
    if (isPostgresLocation(options.location))
        return openPostgresStorage(options);
    return openSqliteStorage(options);
}

} // namespace velmor::server
