#pragma once
// The admin commands: list accounts and devices, revoke a device, delete an account.
// They open the database the server uses (safe while a server runs: every change is
// one transaction, and the server reads tokens and devices from the database on
// every request, so a revocation takes effect at the device's next request).

#include "server/options.h"
#include "server/storage.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace velmor::server {

// Runs `line.admin` against `storage`; writes results to `out` and refusals to
// `err`. Returns the process exit status: 0 done, 1 no such account or device.
int runAdminCommand(const CommandLine& line, Storage& storage, std::int64_t now, std::ostream& out,
                    std::ostream& err);

// Runs `admin publish-release` (release_publisher.h): no database involved. Returns
// 0 when published, 1 when refused (the reason on `err`).
int runPublishRelease(const CommandLine& line, std::ostream& out, std::ostream& err);

// Milliseconds since the epoch as "2024-05-01T12:00:00Z".
std::string formatUtc(std::int64_t millis);

} // namespace velmor::server
