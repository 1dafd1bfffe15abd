#include "server_harness.h"

#include "server/crypto_util.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmor::server::test {

namespace {

std::string envOr(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Writes to a socket whose peer went away must fail, not kill the test process.
const bool ignoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

bool pgExec(const std::string& url, const std::string& sql, std::string& error) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
        PQfinish(conn);
        return false;
    }
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok)
        error = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    return ok;
}

namespace {

// Starts the server binary with `args`; the file actions say where its output goes.
pid_t spawnServer(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> strings{VELMOR_SERVER_BINARY};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, VELMOR_SERVER_BINARY, actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

} // namespace

bool inCi() {
    const std::string v = envOr("CI");
    return !v.empty() && v != "0" && v != "false";
}

std::string engineName(const testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::Sqlite ? "SQLite" : "PostgreSQL");
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-server-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

TestDatabase::TestDatabase(Engine engine) {
    if (engine == Engine::Sqlite) {
        _location = (_dir.path() / "velmor-server.db").string();
        return;
    }
    const std::string base = envOr("VELMOR_TEST_PG_URL");
    if (base.empty()) {
        _unavailable = "PostgreSQL (VELMOR_TEST_PG_URL is not set; scripts/test starts one)";
        return;
    }
    _schema = "test_" + toHex(randomBytes(8));
    std::string error;
    if (!pgExec(base, "CREATE SCHEMA " + _schema, error)) {
        _unavailable = "PostgreSQL at " + base + ": " + error;
        _schema.clear();
        return;
    }
    _location =
        base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + _schema;
}

TestDatabase::~TestDatabase() {
    if (!_schema.empty()) {
        std::string ignored;
        pgExec(envOr("VELMOR_TEST_PG_URL"), "DROP SCHEMA " + _schema + " CASCADE", ignored);
    }
}

namespace {

ServerOptions localOptions(ServerOptions options, const std::string& location = {}) {
    options.listen = "127.0.0.1";
    options.port = 0;
    if (!location.empty())
        options.database = location;
    if (options.threads == ServerOptions{}.threads)
        options.threads = 8;
    return options;
}

} // namespace

LocalServer::LocalServer(const std::string& location, ServerOptions options, ServiceSettings settings)
    : LocalServer(openStorage(StorageOptions{location, static_cast<std::size_t>(localOptions(options).threads), true}),
                  localOptions(options, location), settings) {}

LocalServer::LocalServer(std::unique_ptr<Storage> storage, ServerOptions options, ServiceSettings settings)
    : _log(stderr, false), _storage(std::move(storage)) {
    options = localOptions(options);
    _server = std::make_unique<SyncServer>(options, *_storage, _clock, _log, settings);
    _port = _server->bind();
    _thread = std::thread([this] { _server->run(); });
}

LocalServer::~LocalServer() {
    _server->stop();
    _thread.join();
}

httplib::Client LocalServer::client() const {
    httplib::Client client("127.0.0.1", _port);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
    return client;
}

namespace {

Answer toAnswer(const httplib::Result& result) {
    Answer answer;
    if (!result) {
        answer.status = -1;
        answer.raw = httplib::to_string(result.error());
        return answer;
    }
    answer.status = result->status;
    answer.raw = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    answer.body = Json::parse(result->body, nullptr, false);
    if (answer.body.is_discarded())
        answer.body = nullptr;
    return answer;
}

httplib::Headers authHeaders(const std::string& token) {
    httplib::Headers headers;
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    return headers;
}

} // namespace

Answer get(httplib::Client& client, const std::string& path, const std::string& token) {
    return toAnswer(client.Get(path, authHeaders(token)));
}

Answer get(httplib::Client& client, const std::string& path, const httplib::Headers& headers) {
    return toAnswer(client.Get(path, headers));
}

Answer postText(httplib::Client& client, const std::string& path, const std::string& body,
                const std::string& token) {
    return toAnswer(client.Post(path, authHeaders(token), body, "application/json"));
}

Answer post(httplib::Client& client, const std::string& path, const Json& body, const std::string& token) {
    return postText(client, path, body.dump(), token);
}

std::string randomAuthKey() {
    return base64Encode(randomBytes(32));
}

Json deviceJson(const std::string& id) {
    Json d;
    d["id"] = id;
    d["name"] = "Linux PC";
    d["platform"] = "linux";
    return d;
}

Json registerBody(const TestAccount& account) {
    Json kdf;
    kdf["algorithm"] = "pbkdf2";
    kdf["salt"] = base64Encode(randomBytes(16));
    kdf["memory"] = 0;
    kdf["iterations"] = 600000;
    kdf["parallelism"] = 1;
    Json wrapped;
    wrapped["cipher"] = base64Encode(randomBytes(32));
    wrapped["nonce"] = base64Encode(randomBytes(12));
    wrapped["mac"] = base64Encode(randomBytes(16));
    Json body;
    body["email"] = account.email;
    body["authKey"] = account.authKey;
    body["kdf"] = kdf;
    body["wrappedKey"] = wrapped;
    body["device"] = deviceJson(account.deviceId);
    return body;
}

Json loginBody(const TestAccount& account, const std::string& deviceId) {
    Json body;
    body["email"] = account.email;
    body["authKey"] = account.authKey;
    body["device"] = deviceJson(deviceId);
    return body;
}

TestAccount registerAccount(httplib::Client& client, const std::string& email) {
    TestAccount account{email, randomAuthKey(), newUuid(), "", ""};
    const Answer a = post(client, "/v1/auth/register", registerBody(account));
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.status == 200) {
        account.token = a.body["token"].get<std::string>();
        account.userId = a.body["user"]["id"].get<std::string>();
    }
    return account;
}

Json item(const std::string& id, const std::string& hlc, const std::string& cipher, bool deleted) {
    Json j;
    j["id"] = id;
    j["type"] = "host";
    j["cipher"] = cipher;
    j["nonce"] = "bm9uY2Vub25jZTEy";
    j["mac"] = "bWFjbWFjbWFjbWFjbWFjbQ==";
    j["hlc"] = hlc;
    j["deleted"] = deleted;
    j["updatedAt"] = 1700000000000;
    return j;
}

Json pushBody(const std::vector<Json>& items) {
    Json body;
    body["items"] = items;
    return body;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::string rawExchange(int port, const std::string& bytes) {
    const int fd = connectLoopback(port);
    if (fd < 0)
        return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

int statusOf(const std::string& response) {
    std::smatch m;
    static const std::regex statusLine(R"(^HTTP/1\.[01] (\d{3}))");
    if (std::regex_search(response, m, statusLine))
        return std::stoi(m[1].str());
    return -1;
}

ServerProcess::~ServerProcess() {
    if (_pid > 0 && wait(0) < 0) {
        ::kill(_pid, SIGKILL);
        wait(5);
    }
    if (_stdout >= 0)
        ::close(_stdout);
    if (!_stderrFile.empty()) {
        std::error_code ignored;
        std::filesystem::remove(_stderrFile, ignored);
    }
}

bool ServerProcess::start(const std::vector<std::string>& args, const std::filesystem::path& workdir) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    _stderrFile = workdir / ("server-stderr-" + toHex(randomBytes(4)) + ".log");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    _pid = spawnServer(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    _stdout = pipeFds[0];
    if (_pid < 0)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string buffer;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{_stdout, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(_stdout, chunk, sizeof chunk);
        if (n <= 0)
            return false; // exited before it was ready
        buffer.append(chunk, static_cast<std::size_t>(n));
        const auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            _line = buffer.substr(0, newline);
            static const std::regex ready(R"(^velmor-server listening on https?://[^ ]+:(\d+)$)");
            std::smatch m;
            if (!std::regex_match(_line, m, ready))
                return false;
            _port = std::stoi(m[1].str());
            return true;
        }
    }
    return false;
}

void ServerProcess::signal(int sig) const {
    if (_pid > 0)
        ::kill(_pid, sig);
}

int ServerProcess::wait(double seconds) {
    if (_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            _pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ServerProcess::output() const {
    std::ifstream in(_stderrFile);
    std::stringstream s;
    s << "stdout: " << _line << "\nstderr: " << in.rdbuf();
    return s.str();
}

RunResult runServerBinary(const std::vector<std::string>& args) {
    TempDir dir;
    const auto outFile = dir.path() / "out";
    const auto errFile = dir.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    RunResult result;
    if (const pid_t pid = spawnServer(args, &actions); pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    result.out = slurp(outFile);
    result.err = slurp(errFile);
    return result;
}

// ---- TcpRelay ---------------------------------------------------------------------

TcpRelay::TcpRelay(int targetPort) : _target(targetPort) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(_listener, 16) == 0 &&
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { serve(); });
    }
}

TcpRelay::~TcpRelay() {
    _stop = true;
    if (_wake[1] >= 0)
        [[maybe_unused]] const ssize_t n = ::write(_wake[1], "x", 1);
    if (_thread.joinable())
        _thread.join();
    for (int fd : {_listener, _wake[0], _wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void TcpRelay::cut() {
    _cut = true;
    ++_generation;
    [[maybe_unused]] const ssize_t n = ::write(_wake[1], "x", 1);
}

void TcpRelay::restore() {
    _cut = false;
}

// One thread relays every pair with poll(); the relayed peers here are a database's
// few pooled connections, so simplicity wins over throughput.
void TcpRelay::serve() {
    struct Pair {
        int a;
        int b;
    };
    std::vector<Pair> pairs;
    int seen = _generation;
    const auto closePairs = [&] {
        for (const Pair& p : pairs) {
            ::close(p.a);
            ::close(p.b);
        }
        pairs.clear();
    };
    while (!_stop) {
        if (seen != _generation) {
            seen = _generation;
            closePairs();
        }
        std::vector<pollfd> fds{{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.a, POLLIN, 0});
            fds.push_back({p.b, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (fds[1].revents) {
            char drain[64];
            while (::read(_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int upstream = _cut ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(static_cast<uint16_t>(_target));
                if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    pairs.push_back({client, upstream});
                } else {
                    if (upstream >= 0)
                        ::close(upstream);
                    ::close(client);
                }
            }
        }
        std::vector<std::size_t> ended;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                const pollfd& f = fds[2 + 2 * i + side];
                if (!(f.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? pairs[i].a : pairs[i].b;
                const int to = side == 0 ? pairs[i].b : pairs[i].a;
                char buffer[16384];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n <= 0 || ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    ended.push_back(i);
                    break;
                }
            }
        }
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            ::close(pairs[*it].a);
            ::close(pairs[*it].b);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    closePairs();
}

} // namespace velmor::server::test
