#pragma once
// Shared pieces of the server tests: a fresh database per test (SQLite file or
// private PostgreSQL schema), velmor-server running in the test process on a
// loopback port with a clock the test moves, the velmor-server binary as a child
// process, and small HTTP helpers.
//
// PostgreSQL comes from VELMOR_TEST_PG_URL (scripts/test starts one). Without it the
// PostgreSQL cases are skipped, except under CI (env CI set), where they fail.

#include "server/clock.h"
#include "server/http_api.h"
#include "server/log.h"
#include "server/storage.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velmor::server::test {

using Json = nlohmann::ordered_json;

bool inCi();

// Runs `sql` (one or more statements) on a connection of its own to `url`; false,
// with the server's message in `error`, when the last statement fails.
bool pgExec(const std::string& url, const std::string& sql, std::string& error);

enum class Engine { Sqlite, Postgres };
std::string engineName(const testing::TestParamInfo<Engine>& info);
void PrintTo(Engine engine, std::ostream* out);

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// A database of its own for one test. For PostgreSQL a schema created for the test
// and dropped afterwards, selected through the connection URL's search_path.
class TestDatabase {
public:
    explicit TestDatabase(Engine engine);
    ~TestDatabase();
    // Empty when the engine is available; otherwise why not.
    const std::string& unavailable() const { return _unavailable; }
    const std::string& location() const { return _location; }
    const std::filesystem::path& folder() const { return _dir.path(); }

private:
    TempDir _dir;
    std::string _location;
    std::string _schema;
    std::string _unavailable;
};

// velmor-server inside the test process (real sockets, real storage), bound to a
// free loopback port. The clock starts at a fixed time and moves only when told.
class LocalServer {
public:
    explicit LocalServer(const std::string& location, ServerOptions options = {},
                         ServiceSettings settings = {});
    // Over a storage the test has opened (or wrapped) itself.
    explicit LocalServer(std::unique_ptr<Storage> storage, ServerOptions options = {},
                         ServiceSettings settings = {});
    ~LocalServer();

    int port() const { return _port; }
    std::string url() const { return _server->url(); }
    ManualClock& clock() { return _clock; }
    Storage& storage() { return *_storage; }
    httplib::Client client() const;

private:
    ManualClock _clock;
    Log _log;
    std::unique_ptr<Storage> _storage;
    std::unique_ptr<SyncServer> _server;
    std::thread _thread;
    int _port = 0;
};

// Answers as status + parsed JSON body (null when the body is not JSON).
struct Answer {
    int status = 0;
    Json body;
    std::string contentType;
    std::string raw;
    std::string error() const {
        return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
    }
};

Answer get(httplib::Client& client, const std::string& path, const std::string& token = "");
Answer get(httplib::Client& client, const std::string& path, const httplib::Headers& headers);
Answer postText(httplib::Client& client, const std::string& path, const std::string& body,
                const std::string& token = "");
Answer post(httplib::Client& client, const std::string& path, const Json& body,
            const std::string& token = "");

// A client-shaped account: a random 32-byte authentication key in Base64.
struct TestAccount {
    std::string email;
    std::string authKey;
    std::string deviceId;
    std::string token;
    std::string userId;
};

std::string randomAuthKey();
Json deviceJson(const std::string& id);
Json registerBody(const TestAccount& account);
Json loginBody(const TestAccount& account, const std::string& deviceId);
// Registers `email` (new random key and device) and returns it signed in; fails the
// test on any other answer.
TestAccount registerAccount(httplib::Client& client, const std::string& email);

Json item(const std::string& id, const std::string& hlc, const std::string& cipher = "Y2lwaGVy",
          bool deleted = false);
Json pushBody(const std::vector<Json>& items);

// A TCP connection to 127.0.0.1:port with a 15 s receive timeout, or -1.
int connectLoopback(int port);

// Bytes sent on a fresh connection as they are; the whole response (read to EOF).
std::string rawExchange(int port, const std::string& bytes);
int statusOf(const std::string& response);

// The velmor-server binary as a child process with stdout read through a pipe.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    // Starts it in `workdir` and waits for the listening line; false (with output()
    // telling why) when it exits or stays silent for 15 s.
    bool start(const std::vector<std::string>& args, const std::filesystem::path& workdir);
    int port() const { return _port; }
    const std::string& line() const { return _line; }
    pid_t pid() const { return _pid; }
    void signal(int sig) const;
    // Exit status, or -1 when it has not exited within `seconds`.
    int wait(double seconds);
    std::string output() const;

private:
    pid_t _pid = -1;
    int _stdout = -1;
    std::filesystem::path _stderrFile;
    std::string _line;
    int _port = 0;
};

// A TCP relay on a loopback port to `targetPort` on 127.0.0.1, so a test can take a
// peer away from a running server and give it back. cut() closes every relayed
// connection and refuses new ones (they are accepted and closed at once) until
// restore().
class TcpRelay {
public:
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;
    int port() const { return _port; }
    void cut();
    void restore();

private:
    void serve();

    int _target;
    int _listener = -1;
    int _port = 0;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _cut{false};
    std::atomic<int> _generation{0};
    std::thread _thread;
};

// Runs the binary to completion: exit status and standard output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult runServerBinary(const std::vector<std::string>& args);

} // namespace velmor::server::test

// Ends the test when the engine is missing: skipped locally, failed in CI.
#define VELMOR_REQUIRE_ENGINE(db)                                                                            \
    do {                                                                                                     \
        if (!(db).unavailable().empty()) {                                                                   \
            if (::velmor::server::test::inCi())                                                              \
                GTEST_FAIL() << "required peer missing in CI: " << (db).unavailable();                       \
            else                                                                                             \
                GTEST_SKIP() << "peer not available: " << (db).unavailable();                                \
        }                                                                                                    \
    } while (false)
