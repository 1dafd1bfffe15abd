#pragma once
// The embedded engine: one SQLite file in WAL mode, so readers never wait for the
// writer. Writers are serialised twice: in-process by a mutex (so request threads
// queue instead of spinning on SQLite's busy handler) and across processes (an admin
// command beside a running server) by BEGIN IMMEDIATE with a busy timeout.
// Commits are synchronous (synchronous=FULL): a push answered with success survives
// a power cut. A new database file is created readable by its owner only. Failed
// sign-ins are counted in the file (see Storage::sharedLimiter), so the limits hold
// for every process that uses it.

#include "server/storage.h"

#include <memory>

namespace velmor::server {

std::unique_ptr<Storage> openSqliteStorage(const StorageOptions& options);

} // namespace velmor::server
