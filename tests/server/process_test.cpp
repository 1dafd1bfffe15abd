// The velmor-server program itself: start-up line and defaults, graceful stop on
// SIGTERM (every accepted connection answered, within the drain timeout), admin
// commands against both engines, TLS, and command-line errors.

#include "server/crypto_util.h"
#include "server_harness.h"

#include <arpa/inet.h>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor::server::test {
namespace {

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

std::string readToEnd(int fd) {
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<std::size_t>(n));
    return response;
}

TEST(ServerProgram, StartsWithItsDefaultsAndFinishesARequestInFlightOnSigterm) {
    TempDir work;
    ServerProcess first;
    ASSERT_TRUE(first.start({"--port", "0"}, work.path())) << first.output();
    EXPECT_TRUE(
        std::regex_match(first.line(), std::regex(R"(velmor-server listening on http://127\.0\.0\.1:\d+)")))
        << first.line();
    // The database is a file in the working folder, readable by its owner only.
    struct stat info {};
    ASSERT_EQ(::stat((work.path() / "velmor-server.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    httplib::Client client("127.0.0.1", first.port());
    TestAccount alice = registerAccount(client, "alice@example.com");
    ASSERT_FALSE(alice.token.empty());

    // A push whose body is still arriving when the stop signal comes.
    const std::string body = pushBody({item("in-flight", "0001")}).dump();
    const int fd = connectLoopback(first.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice.token +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(first.wait(0), -1) << "still finishing the request";
    EXPECT_FALSE(httplib::Client("127.0.0.1", first.port()).Get("/healthz"))
        << "no new connections while stopping";

    sendAll(fd, body.substr(body.size() / 2));
    const std::string response = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_NE(response.find(R"({"applied":1,"ignored":0,"cursor":1})"), std::string::npos) << response;
    EXPECT_EQ(first.wait(10), 0) << first.output();

    ServerProcess second;
    ASSERT_TRUE(second.start({"--port", "0"}, work.path())) << second.output();
    httplib::Client again("127.0.0.1", second.port());
    const Answer page = get(again, "/v1/sync/pull?since=0", alice.token);
    ASSERT_EQ(page.status, 200) << page.raw;
    ASSERT_EQ(page.body["items"].size(), 1u);
    EXPECT_EQ(page.body["items"][0]["id"], "in-flight");
    second.signal(SIGINT);
    EXPECT_EQ(second.wait(10), 0);
}

// Sockets the process holds open (however many descriptors it has of each): its
// listening socket and every connection it accepted.
int socketsOf(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (target.rfind("socket:", 0) == 0)
            sockets.insert(target);
    }
    return static_cast<int>(sockets.size());
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the server refuses new connections (it has begun to stop).
bool refusesConnections(int port) {
    const int fd = connectLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return fd < 0;
}

// Connects and sends a push's head and the first half of its body; the rest follows later.
struct PartialPush {
    int fd = -1;
    std::string rest;
};

PartialPush startPush(int port, const std::string& token, const std::string& id, bool keepAlive) {
    const std::string body = pushBody({item(id, "0001")}).dump();
    PartialPush push{connectLoopback(port), body.substr(body.size() / 2)};
    if (push.fd >= 0)
        sendAll(push.fd, "POST /v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\n" +
                             (keepAlive ? "" : "Connection: close\r\n") + "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    return push;
}

// More pushes in flight than request threads: the connections beyond them wait in
// the server's queue, unread. On SIGTERM the server stops accepting at once and still
// answers every one of them, and what it answered is stored.
TEST(ServerProgram, AnswersEveryAcceptedConnectionOnSigterm) {
    constexpr int kPushes = 40;
    TempDir work;
    ServerProcess server;
    ASSERT_TRUE(server.start({"--port", "0", "--threads", "4"}, work.path())) << server.output();
    TestAccount alice;
    {
        httplib::Client client("127.0.0.1", server.port());
        alice = registerAccount(client, "alice@example.com");
    }
    ASSERT_TRUE(waitFor([&] { return socketsOf(server.pid()) == 1; })) << "only the listening socket is left";

    std::vector<PartialPush> pushes;
    for (int i = 0; i < kPushes; ++i) {
        pushes.push_back(startPush(server.port(), alice.token, "item-" + std::to_string(i), false));
        ASSERT_GE(pushes.back().fd, 0);
    }
    ASSERT_TRUE(waitFor([&] { return socketsOf(server.pid()) >= 1 + kPushes; })) << "all accepted";
    server.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return refusesConnections(server.port()); }));

    for (const PartialPush& push : pushes)
        sendAll(push.fd, push.rest);
    int answered = 0;
    for (const PartialPush& push : pushes) {
        const std::string response = readToEnd(push.fd);
        ::close(push.fd);
        EXPECT_EQ(statusOf(response), 200) << response;
        answered += response.find(R"({"applied":1,)") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(answered, kPushes);
    EXPECT_EQ(server.wait(20), 0) << server.output();

    ServerProcess again;
    ASSERT_TRUE(again.start({"--port", "0"}, work.path())) << again.output();
    httplib::Client client("127.0.0.1", again.port());
    const Answer page = get(client, "/v1/sync/pull?since=0", alice.token);
    EXPECT_EQ(page.body["items"].size(), std::size_t{kPushes}) << page.raw;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(10), 0);
}

// The drain is bounded: a request on a kept-alive connection is answered and its
// connection closed, while a client that never finishes its request keeps the
// server only until the drain timeout, after which it exits without that request.
TEST(ServerProgram, StopsWaitingForAStalledRequestAtTheDrainTimeout) {
    TempDir work;
    ServerProcess server;
    ASSERT_TRUE(server.start({"--port", "0", "--threads", "2", "--drain-timeout", "1s"}, work.path()))
        << server.output();
    TestAccount alice;
    {
        httplib::Client client("127.0.0.1", server.port());
        alice = registerAccount(client, "alice@example.com");
    }
    ASSERT_TRUE(waitFor([&] { return socketsOf(server.pid()) == 1; }));
    PartialPush kept = startPush(server.port(), alice.token, "kept", true);
    PartialPush stalled = startPush(server.port(), alice.token, "stalled", false);
    ASSERT_GE(kept.fd, 0);
    ASSERT_GE(stalled.fd, 0);
    ASSERT_TRUE(waitFor([&] { return socketsOf(server.pid()) >= 3; }));
    const auto stopAt = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return refusesConnections(server.port()); }));

    sendAll(kept.fd, kept.rest);
    const std::string response = readToEnd(kept.fd);
    ::close(kept.fd);
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;

    EXPECT_EQ(server.wait(20), 1) << server.output();
    EXPECT_GE(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(900));
    EXPECT_EQ(readToEnd(stalled.fd), "") << "closed unanswered";
    ::close(stalled.fd);
    EXPECT_NE(server.output().find("drain timeout"), std::string::npos) << server.output();
}

TEST(ServerProgram, ReportsAPortInUseAndBadCommandLines) {
    TempDir work;
    ServerProcess holder;
    ASSERT_TRUE(holder.start({"--port", "0"}, work.path())) << holder.output();
    const RunResult busy = runServerBinary(
        {"--port", std::to_string(holder.port()), "--database", (work.path() / "other.db").string()});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("cannot listen"), std::string::npos) << busy.err;
    holder.signal(SIGTERM);
    EXPECT_EQ(holder.wait(10), 0);

    const RunResult unknown = runServerBinary({"--bogus"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown option --bogus"), std::string::npos) << unknown.err;

    const RunResult help = runServerBinary({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* flag : {"--listen", "--port", "--database", "--releases", "--tls-cert", "--tls-key",
                             "--threads", "--token-idle-timeout", "--max-body", "list-accounts",
                             "list-devices", "revoke-device", "delete-account"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    EXPECT_NE(help.out.find("are counted in the database, PostgreSQL or\nSQLite, and hold across every "
                            "process that uses it."),
              std::string::npos)
        << help.out;

    const RunResult noDatabase =
        runServerBinary({"admin", "list-accounts", "--database", (work.path() / "missing.db").string()});
    EXPECT_EQ(noDatabase.status, 1);
    EXPECT_FALSE(std::filesystem::exists(work.path() / "missing.db"))
        << "admin commands never create a database";
}

class ProbeTest : public testing::TestWithParam<Engine> {};

// Liveness and readiness for a load balancer, and request ids that tie a proxy's log
// line to ours: a plain id from the proxy is kept, anything else replaced.
TEST_P(ProbeTest, AnswersReadinessAndLogsEachRequestWithItsId) {
    TestDatabase db(GetParam());
    VELMOR_REQUIRE_ENGINE(db);
    TempDir work;
    ServerProcess server;
    ASSERT_TRUE(server.start({"--port", "0", "--access-log", "--database", db.location()}, work.path()))
        << server.output();
    httplib::Client client("127.0.0.1", server.port());

    struct Case {
        const char* path;
        std::string sentId;
        bool kept;
    };
    const Case cases[] = {
        {"/healthz", "proxy-id.7_A", true},
        {"/readyz", "0123456789abcdef0123456789abcdef", true},
        {"/readyz", "", false},
        {"/readyz", "has space", false},
        {"/readyz", std::string(65, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " id '" + c.sentId + "'");
        httplib::Headers headers;
        if (!c.sentId.empty())
            headers.emplace("X-Request-Id", c.sentId);
        const auto res = client.Get(c.path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"status":"ok"})");
        const std::string id = res->get_header_value("X-Request-Id");
        if (c.kept)
            EXPECT_EQ(id, c.sentId);
        else
            EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        // The line is written once the answer has gone out.
        const std::string line = std::string(" GET ") + c.path + " 200 ";
        const std::string tail = "ms id=" + id + "\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto logged = [&] {
            const std::string out = server.output();
            const auto at = out.rfind(line);
            return at != std::string::npos && out.find(tail, at) != std::string::npos;
        };
        while (!logged() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(logged()) << server.output();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProbeTest, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// Readiness follows the database: while PostgreSQL cannot be reached /readyz answers
// 503 (so a load balancer sends requests elsewhere) and /healthz still 200; when the
// database is back, readiness returns without a restart.
TEST(ReadinessTest, FollowsThePostgresConnection) {
    TestDatabase db(Engine::Postgres);
    VELMOR_REQUIRE_ENGINE(db);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(db.location(), port, std::regex("@127\\.0\\.0\\.1:([0-9]+)/")))
        << db.location();
    TcpRelay relay(std::stoi(port[1]));
    ASSERT_NE(relay.port(), 0);
    const std::string location = std::regex_replace(db.location(), std::regex("@127\\.0\\.0\\.1:[0-9]+/"),
                                                    "@127.0.0.1:" + std::to_string(relay.port()) + "/");
    TempDir work;
    ServerProcess server;
    ASSERT_TRUE(server.start({"--port", "0", "--threads", "2", "--database", location}, work.path()))
        << server.output();
    httplib::Client client("127.0.0.1", server.port());
    const auto statusOf = [&](const char* path) {
        const auto res = client.Get(path);
        return res ? res->status : 0;
    };
    const auto becomes = [&](const char* path, int status) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (statusOf(path) != status && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return statusOf(path) == status;
    };
    EXPECT_EQ(statusOf("/readyz"), 200);

    relay.cut();
    EXPECT_TRUE(becomes("/readyz", 503)) << server.output();
    EXPECT_EQ(statusOf("/healthz"), 200);

    relay.restore();
    EXPECT_TRUE(becomes("/readyz", 200)) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(10), 0);
}

class AdminTest : public testing::TestWithParam<Engine> {};

TEST_P(AdminTest, ListsRevokesAndDeletesBesideARunningServer) {
    TestDatabase db(GetParam());
    VELMOR_REQUIRE_ENGINE(db);
    LocalServer server(db.location());
    httplib::Client client = server.client();
    TestAccount alice = registerAccount(client, "alice@example.com");
    registerAccount(client, "bob@example.com");
    const std::string laptop = newUuid();
    const Answer second = post(client, "/v1/auth/login", loginBody(alice, laptop));
    ASSERT_EQ(second.status, 200);
    const std::string laptopToken = second.body["token"].get<std::string>();
    ASSERT_EQ(post(client, "/v1/sync/push", pushBody({item("a", "1"), item("b", "1")}), alice.token).status,
              200);

    auto admin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "admin");
        args.push_back("--database");
        args.push_back(db.location());
        return runServerBinary(args);
    };

    const RunResult accounts = admin({"list-accounts"});
    ASSERT_EQ(accounts.status, 0) << accounts.err;
    EXPECT_NE(accounts.out.find("alice@example.com\t" + alice.userId), std::string::npos) << accounts.out;
    EXPECT_NE(accounts.out.find("\t2\t2\n"), std::string::npos) << "two devices, two items:\n"
                                                                << accounts.out;
    EXPECT_NE(accounts.out.find("bob@example.com"), std::string::npos);

    const RunResult devices = admin({"list-devices", "--email", "Alice@Example.com"});
    ASSERT_EQ(devices.status, 0) << devices.err;
    EXPECT_NE(devices.out.find(alice.deviceId), std::string::npos);
    EXPECT_NE(devices.out.find(laptop), std::string::npos);

    const RunResult revoke = admin({"revoke-device", "--email", "alice@example.com", "--device", laptop});
    ASSERT_EQ(revoke.status, 0) << revoke.err;
    EXPECT_EQ(get(client, "/v1/sync/pull?since=0", laptopToken).status, 401)
        << "the running server sees it at once";
    EXPECT_EQ(post(client, "/v1/auth/login", loginBody(alice, laptop)).error(), "device_revoked");
    EXPECT_EQ(get(client, "/v1/sync/pull?since=0", alice.token).status, 200);
    EXPECT_NE(admin({"list-devices", "--email", "alice@example.com"}).out.find("revoked"), std::string::npos);
    EXPECT_EQ(admin({"revoke-device", "--email", "alice@example.com", "--device", "no-such-device"}).status,
              1);
    EXPECT_EQ(admin({"list-devices", "--email", "nobody@example.com"}).status, 1);

    const RunResult removed = admin({"delete-account", "--email", "alice@example.com"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(get(client, "/v1/sync/pull?since=0", alice.token).status, 401);
    EXPECT_EQ(post(client, "/v1/auth/login", loginBody(alice, alice.deviceId)).error(),
              "invalid_credentials");
    const RunResult after = admin({"list-accounts"});
    EXPECT_EQ(after.out.find("alice@example.com"), std::string::npos);
    EXPECT_NE(after.out.find("bob@example.com"), std::string::npos);
    EXPECT_EQ(admin({"delete-account", "--email", "alice@example.com"}).status, 1);
    // The email is free again.
    EXPECT_EQ(registerAccount(client, "alice@example.com").token.empty(), false);
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminTest, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

void writeSelfSignedCertificate(const std::filesystem::path& certPath, const std::filesystem::path& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(ServerProgram, ServesHttpsWithACertificateAndKey) {
    TempDir dir;
    writeSelfSignedCertificate(dir.path() / "cert.pem", dir.path() / "key.pem");
    ServerOptions options;
    options.tlsCert = (dir.path() / "cert.pem").string();
    options.tlsKey = (dir.path() / "key.pem").string();
    LocalServer server((dir.path() / "server.db").string(), options);
    EXPECT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();

    httplib::SSLClient tls("127.0.0.1", server.port());
    tls.enable_server_certificate_verification(false);
    const auto health = tls.Get("/healthz");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    TestAccount alice{"alice@example.com", randomAuthKey(), newUuid(), "", ""};
    const auto registered = tls.Post("/v1/auth/register", registerBody(alice).dump(), "application/json");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->status, 200);
    EXPECT_FALSE(httplib::Client("127.0.0.1", server.port()).Get("/healthz") &&
                 httplib::Client("127.0.0.1", server.port()).Get("/healthz")->status == 200)
        << "plain HTTP is not answered";

    const RunResult badKey = runServerBinary({"--port", "0", "--tls-cert", options.tlsCert, "--tls-key",
                                              (dir.path() / "missing.pem").string(), "--database",
                                              (dir.path() / "other.db").string()});
    EXPECT_EQ(badKey.status, 1);
    EXPECT_NE(badKey.err.find("TLS"), std::string::npos) << badKey.err;
}

// A free loopback port (taken for a moment, then released).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string nginxBinary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

// Replaces the one occurrence of `from` in `text`; fails the test when there is not
// exactly one.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
    text.replace(at, from.size(), to);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The README's deployment: two processes on one PostgreSQL database behind nginx with
// the example configuration as shipped (only its ports, address and certificate
// replaced). Requests are shared between the processes, each process logs the
// proxy's request id, and stopping one process leaves the service up.
TEST(Deployment, TwoProcessesBehindTheExampleNginxConfiguration) {
    TestDatabase db(Engine::Postgres);
    VELMOR_REQUIRE_ENGINE(db);
    const std::string nginx = nginxBinary();
    if (nginx.empty()) {
        if (inCi())
            GTEST_FAIL() << "required peer missing in CI: nginx";
        GTEST_SKIP() << "peer not available: nginx (scripts/install-deps.sh)";
    }
    TempDir work;
    std::array<ServerProcess, 2> servers;
    for (auto& server : servers)
        ASSERT_TRUE(server.start({"--port", "0", "--trust-proxy", "--access-log", "--database", db.location()},
                                 work.path()))
            << server.output();
    writeSelfSignedCertificate(work.path() / "cert.pem", work.path() / "key.pem");

    std::string site = readFile(VELMOR_NGINX_EXAMPLE);
    const int proxyPort = freePort();
    replaceOnce(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(servers[0].port()));
    replaceOnce(site, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(servers[1].port()));
    replaceOnce(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(proxyPort) + " ssl;");
    replaceOnce(site, "/etc/letsencrypt/live/sync.example.com/fullchain.pem", (work.path() / "cert.pem").string());
    replaceOnce(site, "/etc/letsencrypt/live/sync.example.com/privkey.pem", (work.path() / "key.pem").string());
    const std::string dir = work.path().string();
    std::ofstream(work.path() / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes 1;\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents {}\nhttp {\naccess_log " << dir
        << "/access.log;\nclient_body_temp_path " << dir << "/body;\nproxy_temp_path " << dir
        << "/proxy;\nfastcgi_temp_path " << dir << "/fastcgi;\nuwsgi_temp_path " << dir
        << "/uwsgi;\nscgi_temp_path " << dir << "/scgi;\n"
        << site << "\n}\n";

    const std::string conf = (work.path() / "nginx.conf").string();
    std::vector<std::string> args = {nginx, "-p", dir, "-e", dir + "/error.log", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t proxy = -1;
    ASSERT_EQ(::posix_spawn(&proxy, nginx.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGQUIT);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaper{proxy};

    auto client = [&] {
        auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", proxyPort);
        tls->enable_server_certificate_verification(false);
        tls->set_read_timeout(15, 0);
        return tls;
    };
    bool up = false;
    for (int i = 0; i < 150 && !up; ++i) {
        auto c = client();
        up = static_cast<bool>(c->Get("/healthz"));
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << readFile(work.path() / "error.log");

    auto proxied = client();
    httplib::SSLClient& tls = *proxied;
    TestAccount alice{"alice@example.com", randomAuthKey(), newUuid(), "", ""};
    const auto registered = tls.Post("/v1/auth/register", registerBody(alice).dump(), "application/json");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200) << registered->body;
    alice.token = Json::parse(registered->body)["token"].get<std::string>();
    const httplib::Headers auth = {{"Authorization", "Bearer " + alice.token}};
    const auto pushed = tls.Post("/v1/sync/push", auth, pushBody({item("a", "0001")}).dump(), "application/json");
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;

    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        const auto page = tls.Get("/v1/sync/pull?since=0", auth);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200) << page->body;
        EXPECT_EQ(Json::parse(page->body)["items"].size(), 1u);
        ids.push_back(page->get_header_value("X-Request-Id"));
        EXPECT_TRUE(std::regex_match(ids.back(), std::regex("[0-9a-f]{32}"))) << "nginx's $request_id";
    }
    // Each request is in the log of exactly one process, and both took some. The
    // lines are written just after the answers, so wait for the last ones.
    auto servedBy = [&](const std::string& id) {
        int which = -1, count = 0;
        for (int s = 0; s < 2; ++s)
            if (servers[s].output().find("GET /v1/sync/pull 200 ") != std::string::npos &&
                servers[s].output().find(" id=" + id + "\n") != std::string::npos) {
                which = s;
                ++count;
            }
        return count == 1 ? which : -1 - count;
    };
    std::set<int> served;
    for (const std::string& id : ids) {
        int which = servedBy(id);
        for (int wait = 0; wait < 100 && which == -1; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            which = servedBy(id);
        }
        EXPECT_GE(which, 0) << id;
        served.insert(which);
    }
    EXPECT_EQ(served, (std::set<int>{0, 1})) << servers[0].output() << servers[1].output();

    // One process stops (a rolling restart): the other answers everything.
    servers[0].signal(SIGTERM);
    EXPECT_EQ(servers[0].wait(10), 0);
    for (int i = 0; i < 4; ++i) {
        const auto page = tls.Get("/v1/sync/pull?since=0", auth);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << page->body;
    }
}

} // namespace
} // namespace velmor::server::test
