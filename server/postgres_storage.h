#pragma once
// The scale-out engine: PostgreSQL through libpq, for several stateless server
// processes sharing one database. Each connection prepares its statements once.
// Pushes to one account are serialised by locking the account row (FOR NO KEY
// UPDATE) for the whole push transaction; positions come from the head counter on
// that row, so they are committed in order.
//
// A connection found broken (the database restarted) is reset before use; an
// operation whose first statement fails because the connection was lost is retried
// once on a fresh connection (nothing of it can have taken effect).

#include "server/storage.h"

#include <memory>

namespace velmor::server {

std::unique_ptr<Storage> openPostgresStorage(const StorageOptions& options);

// The location with any password removed, for messages.
std::string redactLocation(const std::string& location);

} // namespace velmor::server
