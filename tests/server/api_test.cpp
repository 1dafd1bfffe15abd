// Accounts, sign-in, tokens, attempt limits and request checking, through real HTTP,
// against each storage engine.

#include "server/crypto_util.h"
#include "server_harness.h"

#include <functional>

namespace velmor::server::test {
namespace {

constexpr std::int64_t kMinute = 60 * 1000;

class ApiTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        db = std::make_unique<TestDatabase>(GetParam());
        VELMOR_REQUIRE_ENGINE(*db);
        startServer();
    }

    void startServer(ServerOptions options = {}, ServiceSettings settings = {}) {
        client.reset();
        server.reset();
        server = std::make_unique<LocalServer>(db->location(), options, settings);
        client = std::make_unique<httplib::Client>(server->client());
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_P(ApiTest, RegisterThenSignInFromAnotherDevice) {
    TestAccount alice{"  Alice@Example.COM ", randomAuthKey(), newUuid(), "", ""};
    const Json registration = registerBody(alice);
    const Answer r = post(*client, "/v1/auth/register", registration);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body["user"]["email"], "alice@example.com");
    EXPECT_EQ(r.body["wrappedKey"].dump(), registration["wrappedKey"].dump());
    const std::string firstToken = r.body["token"].get<std::string>();
    EXPECT_EQ(firstToken.size(), 43u) << "256 random bits, URL-safe Base64";

    // The parameters come back exactly as registered, whatever the email's case.
    const Answer params = get(*client, "/v1/auth/params?email=ALICE%40example.com");
    ASSERT_EQ(params.status, 200);
    EXPECT_EQ(params.raw, R"({"kdf":)" + registration["kdf"].dump() + "}");

    const Answer empty = get(*client, "/v1/sync/pull?since=0", firstToken);
    ASSERT_EQ(empty.status, 200) << empty.raw;
    EXPECT_EQ(empty.raw, R"({"items":[],"cursor":0,"hasMore":false})");

    const Answer login = post(*client, "/v1/auth/login", loginBody(alice, newUuid()));
    ASSERT_EQ(login.status, 200) << login.raw;
    EXPECT_EQ(login.body["user"]["id"], r.body["user"]["id"]);
    EXPECT_EQ(login.body["user"]["email"], "alice@example.com");
    EXPECT_EQ(login.body["wrappedKey"].dump(), registration["wrappedKey"].dump());
    const std::string secondToken = login.body["token"].get<std::string>();
    EXPECT_NE(secondToken, firstToken);

    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", firstToken).status, 200);
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", secondToken).status, 200);
}

TEST_P(ApiTest, UnknownEmailsGetStableParametersShapedLikeARealAccount) {
    registerAccount(*client, "real@example.com");
    const Json real = get(*client, "/v1/auth/params?email=real%40example.com").body["kdf"];
    const Answer unknown = get(*client, "/v1/auth/params?email=nobody%40example.com");
    ASSERT_EQ(unknown.status, 200);
    const Json& kdf = unknown.body["kdf"];

    std::vector<std::string> realKeys, unknownKeys;
    for (const auto& [key, value] : real.items())
        realKeys.push_back(key);
    for (const auto& [key, value] : kdf.items())
        unknownKeys.push_back(key);
    EXPECT_EQ(unknownKeys, realKeys);
    EXPECT_EQ(kdf["algorithm"], "pbkdf2");
    EXPECT_EQ(kdf["memory"], 0);
    EXPECT_EQ(kdf["iterations"], 600000);
    EXPECT_EQ(kdf["parallelism"], 1);
    const auto salt = base64Decode(kdf["salt"].get<std::string>());
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 16u);

    // The same email always gets the same salt (also written differently, and after
    // a restart); another email gets another.
    EXPECT_EQ(get(*client, "/v1/auth/params?email=%20Nobody%40Example.com").body["kdf"], kdf);
    EXPECT_NE(get(*client, "/v1/auth/params?email=other%40example.com").body["kdf"]["salt"], kdf["salt"]);
    startServer();
    EXPECT_EQ(get(*client, "/v1/auth/params?email=nobody%40example.com").body["kdf"], kdf);

    TestAccount nobody{"nobody@example.com", randomAuthKey(), newUuid(), "", ""};
    const Answer login = post(*client, "/v1/auth/login", loginBody(nobody, nobody.deviceId));
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.error(), "invalid_credentials");
}

TEST_P(ApiTest, RefusalsCarryTheirStatusAndCode) {
    TestAccount alice = registerAccount(*client, "alice@example.com");
    TestAccount wrongKey = alice;
    wrongKey.authKey = randomAuthKey();
    TestAccount stranger{"stranger@example.com", alice.authKey, newUuid(), "", ""};
    TestAccount again{"ALICE@example.com ", randomAuthKey(), newUuid(), "", ""};

    struct Case {
        const char* name;
        std::function<Answer()> call;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"register an existing email",
         [&] { return post(*client, "/v1/auth/register", registerBody(again)); }, 409, "email_taken"},
        {"login with a wrong key", [&] { return post(*client, "/v1/auth/login", loginBody(wrongKey, "d")); },
         401, "invalid_credentials"},
        {"login with an unknown email",
         [&] { return post(*client, "/v1/auth/login", loginBody(stranger, "d")); }, 401,
         "invalid_credentials"},
        {"params without email", [&] { return get(*client, "/v1/auth/params"); }, 400, "invalid_request"},
        {"params with no address", [&] { return get(*client, "/v1/auth/params?email=alice"); }, 400,
         "invalid_request"},
        {"pull without token", [&] { return get(*client, "/v1/sync/pull?since=0"); }, 401, "invalid_token"},
        {"pull with an unknown token",
         [&] { return get(*client, "/v1/sync/pull?since=0", "x" + alice.token); }, 401, "invalid_token"},
        {"pull with another scheme",
         [&] {
             return get(*client, "/v1/sync/pull?since=0",
                        httplib::Headers{{"Authorization", "Basic " + alice.token}});
         },
         401, "invalid_token"},
        {"push without token", [&] { return post(*client, "/v1/sync/push", pushBody({item("a", "1")})); },
         401, "invalid_token"},
        {"pull with a negative cursor", [&] { return get(*client, "/v1/sync/pull?since=-1", alice.token); },
         400, "invalid_request"},
        {"pull with a cursor that is not a number",
         [&] { return get(*client, "/v1/sync/pull?since=2x", alice.token); }, 400, "invalid_request"},
        {"an unknown path", [&] { return get(*client, "/v1/nothing"); }, 404, "not_found"},
    };
    for (const Case& c : cases) {
        const Answer a = c.call();
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
        EXPECT_EQ(a.error(), c.code) << c.name;
        EXPECT_EQ(a.contentType, "application/json") << c.name;
    }
    // The pull token still works after all that.
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 200);
}

TEST_P(ApiTest, RevokedDeviceLosesItsTokenAndCannotSignInAgain) {
    TestAccount alice = registerAccount(*client, "alice@example.com");
    const std::string laptop = newUuid();
    const Answer second = post(*client, "/v1/auth/login", loginBody(alice, laptop));
    ASSERT_EQ(second.status, 200);
    const std::string laptopToken = second.body["token"].get<std::string>();

    ASSERT_TRUE(server->storage().revokeDevice(alice.userId, laptop, server->clock().nowMillis()));

    const Answer refused = get(*client, "/v1/sync/pull?since=0", laptopToken);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.error(), "invalid_token");
    EXPECT_EQ(post(*client, "/v1/sync/push", pushBody({item("a", "1")}), laptopToken).status, 401);
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 200) << "other devices keep working";

    const Answer again = post(*client, "/v1/auth/login", loginBody(alice, laptop));
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error(), "device_revoked");
    TestAccount wrong = alice;
    wrong.authKey = randomAuthKey();
    EXPECT_EQ(post(*client, "/v1/auth/login", loginBody(wrong, laptop)).error(), "invalid_credentials")
        << "a revoked device is only told so after the key is checked";
}

// Feed reads and writes on behalf of a token confirm it in the same statement: once
// its device is revoked, its account deleted or the token deleted, or when it is
// another account's token, they find nothing and write nothing.
TEST_P(ApiTest, FeedWorkForATokenThatDoesNotHoldFindsNothingAndWritesNothing) {
    Storage& storage = server->storage();
    const TestAccount stranger = registerAccount(*client, "stranger@example.com");
    struct Case {
        const char* what;
        std::function<void(const TestAccount& who)> end;
    };
    const Case cases[] = {
        {"device revoked",
         [&](const TestAccount& who) {
             ASSERT_TRUE(storage.revokeDevice(who.userId, who.deviceId, server->clock().nowMillis()));
         }},
        {"token deleted", [&](const TestAccount& who) { storage.deleteToken(toHex(sha256(who.token))); }},
        {"account deleted", [&](const TestAccount& who) { ASSERT_TRUE(storage.deleteAccount(who.userId)); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestAccount who = registerAccount(*client, "user" + std::to_string(n++) + "@example.com");
        ASSERT_EQ(post(*client, "/v1/sync/push", pushBody({item("x", "1")}), who.token).status, 200);
        const Answer second = post(*client, "/v1/auth/login", loginBody(who, newUuid()));
        ASSERT_EQ(second.status, 200);
        const std::string hash = toHex(sha256(who.token));
        const std::string otherHash = toHex(sha256(second.body["token"].get<std::string>()));
        const std::string strangerHash = toHex(sha256(stranger.token));
        const Item later{"x", "host", "Y2lwaGVy", "bm9uY2Vub25jZTEy", "bWFj", "2", false, 0, 0};

        ASSERT_EQ(storage.feedHead(hash), std::optional<std::int64_t>(1));
        ASSERT_TRUE(storage.itemsAfter(who.userId, hash, 0, 10));
        EXPECT_FALSE(storage.itemsAfter(who.userId, strangerHash, 0, 10));
        EXPECT_FALSE(storage.push(who.userId, strangerHash, {later}));

        c.end(who);
        EXPECT_FALSE(storage.feedHead(hash));
        EXPECT_FALSE(storage.itemsAfter(who.userId, hash, 0, 10));
        EXPECT_FALSE(storage.itemsAfter(who.userId, hash, 1, 10)) << "nothing after the cursor either";
        EXPECT_FALSE(storage.push(who.userId, hash, {later}));
        EXPECT_FALSE(storage.push(who.userId, hash, {})) << "an empty push is refused too";
        if (std::string(c.what) == "account deleted")
            continue;
        // The device that still holds sees the item as it was.
        const auto page = storage.itemsAfter(who.userId, otherHash, 0, 10);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->head, 1);
        ASSERT_EQ(page->items.size(), 1u);
        EXPECT_EQ(page->items[0].hlc, "1");
    }
}

TEST_P(ApiTest, TokenExpiresAfterAPeriodOfDisuse) {
    ServerOptions options;
    options.tokenIdleMillis = 60 * kMinute;
    startServer(options);
    TestAccount alice = registerAccount(*client, "alice@example.com");

    // Use keeps it alive: three spells of 50 minutes, each ending in a request.
    for (int i = 0; i < 3; ++i) {
        server->clock().advance(50 * kMinute);
        ASSERT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 200) << "after spell " << i;
    }
    // The last use is stored: after a restart (whose clock starts again at the
    // registration time) the token is still measured from its last use.
    startServer(options);
    server->clock().advance(150 * kMinute + 50 * kMinute);
    ASSERT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 200);

    server->clock().advance(61 * kMinute);
    const Answer expired = get(*client, "/v1/sync/pull?since=0", alice.token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.error(), "invalid_token");
    // Gone for good, even if the clock were wound back.
    server->clock().advance(-61 * kMinute);
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 401);

    const Answer login = post(*client, "/v1/auth/login", loginBody(alice, alice.deviceId));
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", login.body["token"].get<std::string>()).status, 200);
}

TEST_P(ApiTest, TooManyFailedSignInsPerEmailAreRateLimited) {
    TestAccount alice = registerAccount(*client, "alice@example.com");
    TestAccount bob = registerAccount(*client, "bob@example.com");
    TestAccount wrong = alice;
    wrong.authKey = randomAuthKey();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(post(*client, "/v1/auth/login", loginBody(wrong, alice.deviceId)).status, 401) << i;

    const Answer limited = post(*client, "/v1/auth/login", loginBody(alice, alice.deviceId));
    EXPECT_EQ(limited.status, 429) << "even the right key waits";
    EXPECT_EQ(limited.error(), "rate_limited");
    EXPECT_EQ(post(*client, "/v1/auth/login", loginBody(bob, bob.deviceId)).status, 200)
        << "other emails are fine";

    server->clock().advance(15 * kMinute + 1);
    EXPECT_EQ(post(*client, "/v1/auth/login", loginBody(alice, alice.deviceId)).status, 200);
}

TEST_P(ApiTest, TooManyRefusalsFromOneAddressAreRateLimited) {
    TestAccount alice = registerAccount(*client, "alice@example.com");
    // Refused registrations (they reveal that an email exists) count like failed sign-ins.
    for (int i = 0; i < 5; ++i) {
        TestAccount dup{"alice@example.com", randomAuthKey(), newUuid(), "", ""};
        ASSERT_EQ(post(*client, "/v1/auth/register", registerBody(dup)).status, 409);
    }
    for (int i = 0; i < 25; ++i) {
        TestAccount guess{"user" + std::to_string(i) + "@example.com", randomAuthKey(), newUuid(), "", ""};
        ASSERT_EQ(post(*client, "/v1/auth/login", loginBody(guess, guess.deviceId)).status, 401) << i;
    }
    EXPECT_EQ(post(*client, "/v1/auth/login", loginBody(alice, alice.deviceId)).error(), "rate_limited");
    TestAccount fresh{"new@example.com", randomAuthKey(), newUuid(), "", ""};
    EXPECT_EQ(post(*client, "/v1/auth/register", registerBody(fresh)).error(), "rate_limited");
    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).status, 200)
        << "signed-in devices are not affected";
}

// Clients are counted by where they come from: an IPv6 client by its /64, from which
// it can take any address, and an IPv4 client alike whether its address arrives as
// IPv4 or mapped into IPv6 (a dual-stack listener, a proxy).
TEST_P(ApiTest, AddressLimitsCountAnIpv6ClientByItsSlash64AndMappedIpv4AsIpv4) {
    ServerOptions options;
    options.trustProxy = true;
    startServer(options);
    int n = 0;
    auto attemptFrom = [&](const std::string& address) {
        // A new email each time: only the address limit applies.
        TestAccount guess{"guess" + std::to_string(n++) + "@example.com", randomAuthKey(), newUuid(), "", ""};
        const auto res = client->Post("/v1/auth/login", {{"X-Forwarded-For", "198.51.100.9, " + address}},
                                      loginBody(guess, guess.deviceId).dump(), "application/json");
        return res ? res->status : 0;
    };
    struct Case {
        const char* what;
        std::vector<std::string> spending; // used in turn for the 30 failures
        std::string sameClient;
        std::string otherClient;
    };
    const Case cases[] = {
        {"IPv6 /64",
         {"2001:db8:7:1::1", "2001:DB8:7:1:ffff:ffff:ffff:ffff", "[2001:db8:7:1::abcd]",
          "2001:db8:7:1:0:0:0:2"},
         "2001:db8:7:1:1234::5",
         "2001:db8:7:2::1"},
        {"IPv4 and IPv4 mapped into IPv6", {"192.0.2.7", "::ffff:192.0.2.7"}, "::FFFF:c000:207", "192.0.2.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(attemptFrom(c.spending[i % c.spending.size()]), 401) << i;
        EXPECT_EQ(attemptFrom(c.sameClient), 429);
        EXPECT_EQ(attemptFrom(c.otherClient), 401);
    }
}

TEST_P(ApiTest, MalformedRequestsAreRefusedAndStoreNothing) {
    TestAccount alice = registerAccount(*client, "alice@example.com");
    TestAccount carol{"carol@example.com", randomAuthKey(), newUuid(), "", ""};
    const Json good = registerBody(carol);
    auto registration = [&](const std::function<void(Json&)>& change) {
        Json body = good;
        change(body);
        return body.dump();
    };
    auto withItem = [&](const std::function<void(Json&)>& change) {
        Json one = item("item-1", "0001");
        change(one);
        return pushBody({one}).dump();
    };

    struct Case {
        const char* name;
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"not JSON", "/v1/auth/register", "{\"email\": "},
        {"an array", "/v1/auth/register", "[]"},
        {"empty object", "/v1/auth/register", "{}"},
        {"email of the wrong type", "/v1/auth/register", registration([](Json& b) { b["email"] = 5; })},
        {"email without @", "/v1/auth/register", registration([](Json& b) { b["email"] = "carol"; })},
        {"auth key not 32 bytes", "/v1/auth/register",
         registration([](Json& b) { b["authKey"] = "c2hvcnQ="; })},
        {"auth key not Base64", "/v1/auth/register",
         registration([](Json& b) { b["authKey"] = std::string(44, '*'); })},
        {"kdf missing", "/v1/auth/register", registration([](Json& b) { b.erase("kdf"); })},
        {"kdf salt a number", "/v1/auth/register", registration([](Json& b) { b["kdf"]["salt"] = 1; })},
        {"kdf iterations text", "/v1/auth/register",
         registration([](Json& b) { b["kdf"]["iterations"] = "600000"; })},
        {"wrapped key without mac", "/v1/auth/register",
         registration([](Json& b) { b["wrappedKey"].erase("mac"); })},
        {"device missing", "/v1/auth/register", registration([](Json& b) { b.erase("device"); })},
        {"device id empty", "/v1/auth/register", registration([](Json& b) { b["device"]["id"] = ""; })},
        {"device name with NUL", "/v1/auth/register",
         registration([](Json& b) { b["device"]["name"] = std::string("a\0b", 3); })},
        {"device name too long", "/v1/auth/register",
         registration([](Json& b) { b["device"]["name"] = std::string(300, 'n'); })},
        {"login without key", "/v1/auth/login",
         R"({"email":"carol@example.com","device":{"id":"d","name":"","platform":""}})"},
        {"login without device", "/v1/auth/login", R"({"email":"carol@example.com","authKey":"x"})"},
        {"push without items", "/v1/sync/push", "{}"},
        {"items not a list", "/v1/sync/push", R"({"items":{}})"},
        {"item not an object", "/v1/sync/push", R"({"items":[1]})"},
        {"item without deleted", "/v1/sync/push", withItem([](Json& i) { i.erase("deleted"); })},
        {"deleted as text", "/v1/sync/push", withItem([](Json& i) { i["deleted"] = "true"; })},
        {"updatedAt as text", "/v1/sync/push", withItem([](Json& i) { i["updatedAt"] = "5"; })},
        {"hlc a number", "/v1/sync/push", withItem([](Json& i) { i["hlc"] = 7; })},
        {"id empty", "/v1/sync/push", withItem([](Json& i) { i["id"] = ""; })},
        {"id too long", "/v1/sync/push", withItem([](Json& i) { i["id"] = std::string(129, 'i'); })},
        {"cipher over 128 KiB", "/v1/sync/push",
         withItem([](Json& i) { i["cipher"] = std::string((128 << 10) + 4, 'A'); })},
        {"more than 1000 items", "/v1/sync/push",
         [] {
             std::vector<Json> many;
             for (int i = 0; i < 1001; ++i)
                 many.push_back(item("many-" + std::to_string(i), "0001"));
             return pushBody(many).dump();
         }()},
        // A later valid item does not rescue a batch with one bad item.
        {"one bad item among good ones", "/v1/sync/push",
         R"({"items":[)" + item("good", "0001").dump() + R"(,{"id":"bad"}]})"},
    };
    for (const Case& c : cases) {
        const Answer a = postText(*client, c.path, c.body, alice.token);
        EXPECT_EQ(a.status, 400) << c.name << ": " << a.raw;
        EXPECT_EQ(a.error(), "invalid_request") << c.name;
    }
    const Answer pulled = get(*client, "/v1/sync/pull?since=0", alice.token);
    EXPECT_EQ(pulled.raw, R"({"items":[],"cursor":0,"hasMore":false})");
    EXPECT_EQ(server->storage().listAccounts().size(), 1u);
    // An item at the size limit is accepted.
    const Answer big = post(*client, "/v1/sync/push",
                            pushBody({item("big", "0001", std::string(128 << 10, 'A'))}), alice.token);
    EXPECT_EQ(big.status, 200) << big.raw;
}

TEST_P(ApiTest, OversizeBodiesAreRefusedWithoutBeingRead) {
    ServerOptions options;
    options.maxBody = 64 << 10;
    startServer(options);
    TestAccount alice = registerAccount(*client, "alice@example.com");

    const std::string large = pushBody({item("a", "0001", std::string(100 << 10, 'A'))}).dump();
    const Answer declared = postText(*client, "/v1/sync/push", large, alice.token);
    EXPECT_EQ(declared.status, 400) << declared.raw;
    EXPECT_EQ(declared.error(), "invalid_request");

    // Chunked: no length up front, counted while it arrives.
    std::string chunked = "POST /v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          alice.token +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n";
    for (std::size_t at = 0; at < large.size(); at += 8192) {
        const std::string piece = large.substr(at, 8192);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string response = rawExchange(server->port(), chunked);
    EXPECT_EQ(statusOf(response), 400) << response.substr(0, 200);
    EXPECT_NE(response.find(R"({"error":"invalid_request"})"), std::string::npos);

    EXPECT_EQ(get(*client, "/v1/sync/pull?since=0", alice.token).raw,
              R"({"items":[],"cursor":0,"hasMore":false})");
    const Answer fits = post(*client, "/v1/sync/push",
                             pushBody({item("a", "0001", std::string(60 << 10, 'A'))}), alice.token);
    EXPECT_EQ(fits.status, 200) << fits.raw;
}

INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace velmor::server::test
