#pragma once
// The command line of velmor-server: serving flags, admin commands and --help.
// Parsing is pure; failures raise UsageError with a message for the user.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::server {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string listen = "127.0.0.1";
    int port = 8080; // 0 picks a free port
    std::string database = "velmor-server.db";
    std::optional<std::filesystem::path> releases;
    std::string tlsCert;
    std::string tlsKey;
    int threads = 16;
    std::int64_t tokenIdleMillis = 30LL * 24 * 60 * 60 * 1000;
    std::size_t maxBody = 32u << 20;
    // On SIGTERM, how long the requests already accepted may take to be answered
    // before the process exits without them.
    std::int64_t drainMillis = 30'000;
    bool accessLog = false;
    // Take the client address for attempt limits from the last X-Forwarded-For entry
    // (only behind a reverse proxy that sets it).
    bool trustProxy = false;
};

enum class AdminCommand { ListAccounts, ListDevices, RevokeDevice, DeleteAccount, PublishRelease };

struct CommandLine {
    enum class Mode { Serve, Admin, Help, Version };
    Mode mode = Mode::Serve;
    ServerOptions options;
    AdminCommand admin = AdminCommand::ListAccounts;
    std::string email;
    std::string device;
    // publish-release (the folder is options.releases)
    std::string installer;
    std::string releaseVersion;
    std::string notes;
    std::string keyFile;
    std::string baseUrl;
    std::string platform = "windows";
};

// `args` without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "30d", "12h", "15m", "45s", "500ms", or a plain number of seconds; none when
// malformed or not positive.
std::optional<std::int64_t> parseDurationMillis(std::string_view text);

std::string usageText();
std::string versionText();

} // namespace velmor::server
