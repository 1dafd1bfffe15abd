#include "server/options.h"

#include <charconv>
#include <limits>

#ifndef VELMOR_SERVER_VERSION
#define VELMOR_SERVER_VERSION "0.0.0"
#endif

namespace velmor::server {

namespace {

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

template <typename Number>
Number numberFlag(const std::string& flag, const std::string& value, Number min, Number max) {
    const auto parsed = parseNumber<Number>(value);
    if (!parsed || *parsed < min || *parsed > max)
        throw UsageError(flag + ": expected a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", got \"" + value + "\"");
    return *parsed;
}

} // namespace

std::optional<std::int64_t> parseDurationMillis(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        std::int64_t millis;
    };
    static constexpr Unit units[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
    std::int64_t scale = 1000;
    for (const Unit& unit : units) {
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            const char before = text[text.size() - unit.suffix.size() - 1];
            if (before >= '0' && before <= '9') {
                text.remove_suffix(unit.suffix.size());
                scale = unit.millis;
                break;
            }
        }
    }
    const auto value = parseNumber<std::int64_t>(text);
    if (!value || *value <= 0 || *value > std::numeric_limits<std::int64_t>::max() / scale)
        return std::nullopt;
    return *value * scale;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    ServerOptions& o = line.options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        if (flag == "--help" || flag == "-h") {
            line.mode = CommandLine::Mode::Help;
            return line;
        }
        if (flag == "--version") {
            line.mode = CommandLine::Mode::Version;
            return line;
        }
        if (flag.rfind("--", 0) != 0) {
            positional.push_back(flag);
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const auto eq = flag.find('='); eq != std::string::npos) {
            inlineValue = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (flag == "--access-log" || flag == "--trust-proxy") {
            if (inlineValue)
                throw UsageError(flag + " takes no value");
            (flag == "--access-log" ? o.accessLog : o.trustProxy) = true;
            continue;
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw UsageError(flag + " needs a value");
            return args[++i];
        };
        if (flag == "--listen") {
            o.listen = value();
            if (o.listen.empty())
                throw UsageError("--listen needs an address");
        } else if (flag == "--port") {
            o.port = numberFlag<int>(flag, value(), 0, 65535);
        } else if (flag == "--database") {
            o.database = value();
            if (o.database.empty())
                throw UsageError("--database needs a file path or a postgresql:// URL");
        } else if (flag == "--releases") {
            o.releases = std::filesystem::path(value());
        } else if (flag == "--tls-cert") {
            o.tlsCert = value();
        } else if (flag == "--tls-key") {
            o.tlsKey = value();
        } else if (flag == "--threads") {
            o.threads = numberFlag<int>(flag, value(), 1, 1024);
        } else if (flag == "--token-idle-timeout") {
            const std::string text = value();
            const auto millis = parseDurationMillis(text);
            if (!millis)
                throw UsageError(
                    "--token-idle-timeout: expected a duration such as 30d, 12h, 90m or 45s, got \"" + text +
                    "\"");
            o.tokenIdleMillis = *millis;
        } else if (flag == "--drain-timeout") {
            const std::string text = value();
            const auto millis = parseDurationMillis(text);
            if (!millis || *millis > 86'400'000)
                throw UsageError(
                    "--drain-timeout: expected a duration up to 1d such as 30s, 2m or 500ms, got \"" + text +
                    "\"");
            o.drainMillis = *millis;
        } else if (flag == "--max-body") {
            o.maxBody = numberFlag<std::size_t>(flag, value(), 1024, std::size_t{1} << 32);
        } else if (flag == "--email") {
            line.email = value();
        } else if (flag == "--device") {
            line.device = value();
        } else if (flag == "--installer") {
            line.installer = value();
        } else if (flag == "--release-version") {
            line.releaseVersion = value();
        } else if (flag == "--notes") {
            line.notes = value();
        } else if (flag == "--key") {
            line.keyFile = value();
        } else if (flag == "--base-url") {
            line.baseUrl = value();
        } else if (flag == "--platform") {
            line.platform = value();
        } else {
            throw UsageError("unknown option " + flag);
        }
    }
    if (o.tlsCert.empty() != o.tlsKey.empty())
        throw UsageError("--tls-cert and --tls-key go together");

    if (positional.empty()) {
        if (!line.email.empty() || !line.device.empty())
            throw UsageError("--email and --device belong to admin commands");
        return line;
    }
    if (positional[0] != "admin")
        throw UsageError("unexpected argument \"" + positional[0] + "\"");
    if (positional.size() != 2)
        throw UsageError(
            "admin needs one command: list-accounts, list-devices, revoke-device, delete-account or "
            "publish-release");
    line.mode = CommandLine::Mode::Admin;
    const std::string& command = positional[1];
    if (command == "list-accounts") {
        line.admin = AdminCommand::ListAccounts;
    } else if (command == "list-devices") {
        line.admin = AdminCommand::ListDevices;
    } else if (command == "revoke-device") {
        line.admin = AdminCommand::RevokeDevice;
    } else if (command == "delete-account") {
        line.admin = AdminCommand::DeleteAccount;
    } else if (command == "publish-release") {
        line.admin = AdminCommand::PublishRelease;
        if (!o.releases || line.installer.empty() || line.releaseVersion.empty() || line.keyFile.empty() ||
            line.baseUrl.empty() || line.platform.empty())
            throw UsageError(
                "admin publish-release needs --releases, --installer, --release-version, --key and "
                "--base-url");
        return line;
    } else {
        throw UsageError("unknown admin command \"" + command + "\"");
    }
    if (line.admin != AdminCommand::ListAccounts && line.email.empty())
        throw UsageError("admin " + command + " needs --email");
    if (line.admin == AdminCommand::RevokeDevice && line.device.empty())
        throw UsageError("admin revoke-device needs --device");
    return line;
}

std::string usageText() {
    return R"(Usage:
  velmor-server [options]                 serve the sync API
  velmor-server admin <command> [options] manage accounts in the database

Serving options:
  --listen ADDR              address to listen on (default 127.0.0.1; 0.0.0.0 or ::
                             for every interface)
  --port N                   port (default 8080; 0 picks a free port)
  --database LOCATION        SQLite file (default ./velmor-server.db in the working
                             folder) or a PostgreSQL URL postgresql://user@host/db
  --releases DIR             folder with latest.json and installer files, served at
                             /v1/updates/latest and /downloads/<file>
  --tls-cert FILE            PEM certificate chain; serve HTTPS (with --tls-key)
  --tls-key FILE             PEM private key
  --threads N                request threads, also the database connections (default 16)
  --token-idle-timeout D     sign a device out after D without requests: 30d, 12h,
                             90m, 45s, 500ms or seconds (default 30d)
  --max-body BYTES           largest request body (default 33554432)
  --drain-timeout D          on SIGTERM, how long to wait for the requests already
                             accepted before exiting without them (default 30s)
  --trust-proxy              take the client address from X-Forwarded-For (only
                             behind a reverse proxy that sets it)
  --access-log               log one line per request (method, path, status, time)
  --help, --version

When ready the server prints one line to standard output:
  velmor-server listening on http://HOST:PORT
It stops on SIGTERM or SIGINT: it stops accepting connections at once, answers every
request on the connections it has accepted (within --drain-timeout), then exits.

Several processes: with PostgreSQL any number of velmor-server processes may share
one database behind a reverse proxy. Failed sign-in limits (10 per email, 30 per
client address or IPv6 /64 in 15 minutes) are counted in the database, PostgreSQL or
SQLite, and hold across every process that uses it.

Admin commands (use the same --database as the server; safe while it runs):
  list-accounts                        every account: email, id, created, devices, items
  list-devices --email E               the account's devices and whether revoked
  revoke-device --email E --device ID  sign the device out and refuse its sign-ins
  delete-account --email E             delete the account with its devices and items

Publishing a release (no database needed):
  publish-release --releases DIR --installer FILE --release-version V --key KEY.pem
                  --base-url URL [--notes TEXT] [--platform windows|linux]
      hash and sign FILE with the Ed25519 private key KEY.pem, copy it into DIR and
      describe it in DIR/latest.json as the platform's (default windows) release,
      downloadable from URL/downloads/<file name>. Clients accept it only when they
      were built with the matching public key (printed here).
)";
}

std::string versionText() {
    return std::string("velmor-server ") + VELMOR_SERVER_VERSION;
}

} // namespace velmor::server
