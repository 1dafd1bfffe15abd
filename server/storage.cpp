#include "server/storage.h"

#include "server/postgres_storage.h"
#include "server/sqlite_storage.h"
#include "server/text_util.h"

namespace velmor::server {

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
