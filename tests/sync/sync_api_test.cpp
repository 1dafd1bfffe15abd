// The sync service client: base URL and request URL rules, headers and bodies, the
// message table for every kind of failure, and the reading of answers. The exchanges
// run against a scripted HTTP server on loopback.
#include "print_qt.h"
#include "scripted_server.h"
#include "support/await_task.h"
#include "support/loopback_socket.h"
#include "sync/sync_api.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace velmor;
using velmor::test::awaitTask;
using velmor::test::LoopbackSocket;
using velmor::test::ScriptedServer;
using namespace std::chrono_literals;

namespace {

// Transport failures split by phase: kCannotReach when no connection came about, kNetworkError
// when it was made but the exchange failed. kUnexpected belongs to a 200 answer whose body is not
// usable as a JSON object.
const QString kCannotReach = QStringLiteral("Cannot reach the sync server. Check the server URL.");
const QString kNetworkError = QStringLiteral("Network error. Check your connection and try again.");
const QString kUnexpected = QStringLiteral("Unexpected server response");

// Runs a call and returns the ApiException it fails with.
template <typename T>
ApiException apiFailure(QCoro::Task<T> task) {
    // Other exception types are not caught here. They leave the helper and GoogleTest reports them
    // as a failure of the calling test.
    try {
        awaitTask(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    // Reached when the call succeeds. ADD_FAILURE marks the test as failed without returning, so a
    // placeholder with an empty message and no status goes back to the caller, whose own checks
    // then run on it.
    ADD_FAILURE() << "the call did not fail with an ApiException";
    return ApiException(QString(), std::nullopt);
}

// The fixed values let the push test compare the whole request body as text. A change here must be
// repeated in that expected body.
StoredItem sampleItem(const QString& id, VaultKind kind = VaultKind::Host) {
    StoredItem item;
    item.id = id;
    item.kind = kind;
    item.cipher = QStringLiteral("Y2lwaGVy");
    item.nonce = QStringLiteral("bm9uY2Vub25jZTEy");
    item.mac = QStringLiteral("bWFjbWFjbWFjbWFjbWFjbQ==");
    item.hlc = QStringLiteral("1700000000123-00007-node");
    item.deleted = false;
    item.updatedAt = 1700000000123;
    // Set so that the push test can show that this flag stays out of the request: the expected
    // body has no "dirty" key.
    item.dirty = true;
    return item;
}

// A complete sign-in answer, used for both register and login. The malformed Login rows at the end
// of the file take away or retype one part of this shape at a time.
const char* const kAuthAnswer =
    R"({"token":"tok","user":{"id":"u-1","email":"ann@example.test"},"wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})";

// A loopback port whose accept queue is full, so a new connection attempt hangs in
// the TCP handshake: a connect time-out without leaving the machine.
class StuckListener {
public:
    // Port 0 lets the system choose a free port, which the body then reads back to connect the
    // filler.
    StuckListener() : _listener(LoopbackSocket::listen(0)) {
        // A backlog of 0 holds one connection; this one fills it.
        _filler = LoopbackSocket::connectTo(_listener.port());
    }
    quint16 port() const { return _listener.port(); }

private:
    // Both sockets are held for the life of the object, and nothing accepts the filler's
    // connection, so it keeps its place in the queue. A test must keep the StuckListener alive
    // until its call has ended.
    LoopbackSocket _listener;
    LoopbackSocket _filler;
};

// A port on which nothing listens.
quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), because QTcpServer reports port 0 once it is no longer listening.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// ---- URLs --------------------------------------------------------------------------

TEST(SyncApiUrls, NormalizeBaseUrl) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "http://127.0.0.1:8080"},
        {"   \t ", "http://127.0.0.1:8080"},
        {"sync.example.test", "https://sync.example.test"},
        {"  sync.example.test  ", "https://sync.example.test"},
        {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"https://sync.example.test/", "https://sync.example.test"},
        {"https://sync.example.test/base///", "https://sync.example.test/base"},
        {"HTTP://sync.example.test", "https://HTTP://sync.example.test"},
        {"https://my host", "https://my host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SyncApi::normalizeBaseUrl(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(SyncApiUrls, RequestUrlReducesDoubleSlashesAndEncodesQuery) {
    // The base has a double slash inside and a slash at its end, so joining it with
    // "/v1/sync/pull" would give two doubled places. Both shrink to one slash, while the "//"
    // after the scheme must stay.
    SyncApi api(QStringLiteral("https://sync.example.test//prefix/"));
    EXPECT_EQ(api.requestUrl(QStringLiteral("/v1/sync/pull")),
              "https://sync.example.test/prefix/v1/sync/pull");
    EXPECT_EQ(api.requestUrl(QStringLiteral("//v1//x"), {{QStringLiteral("since"), QStringLiteral("42")}}),
              "https://sync.example.test/prefix/v1/x?since=42");
    // The query uses form encoding: a space becomes "+", so a real plus must become %2B or the
    // server would read it as a space. Text is escaped as UTF-8 bytes, é giving %C3%A9, and "&"
    // and "=" inside a value are escaped so that they cannot start a new pair. "~" stays as it is.
    EXPECT_EQ(api.requestUrl(QStringLiteral("/p"), {{QStringLiteral("email"), QStringLiteral("a+b c@x.test")},
                                                    {QStringLiteral("k"), QStringLiteral("é&=~")}}),
              "https://sync.example.test/prefix/p?email=a%2Bb+c%40x.test&k=%C3%A9%26%3D~");
    // A query already in the path continues with "&".
    EXPECT_EQ(api.requestUrl(QStringLiteral("/p?a=1"), {{QStringLiteral("b"), QStringLiteral("2")}}),
              "https://sync.example.test/prefix/p?a=1&b=2");
}

TEST(SyncApiUrls, BaseUrlWithoutHostIsRefused) {
    // The constructor refuses these, unlike normalizeBaseUrl, which does not throw. The last one
    // has a host, but its port 99999 is above the highest port number, 65535.
    for (const char* url : {"https://", "http://", "https:///path", "https://host:99999"})
        EXPECT_THROW(SyncApi(QString::fromUtf8(url)), ArgumentError) << url;
    try {
        SyncApi api(QStringLiteral(" https:// "));
        ADD_FAILURE() << "constructed";
    } catch (const ArgumentError& e) {
        // The message quotes the input without its outer spaces but with its slashes, so the user
        // sees the text as typed.
        EXPECT_EQ(e.message(), QStringLiteral("The server URL \"https://\" has no host name."));
    }
    // Constructing sends nothing.
    EXPECT_NO_THROW(SyncApi(QStringLiteral("sync.example.test")));
}

// ---- The message table -------------------------------------------------------------

TEST(SyncApiErrors, MessageTable) {
    // Builds the error object a server sends, for example {"error":"email_taken"}. A default
    // Json() in the table is null and stands for an answer without a readable body.
    const auto body = [](const char* code) {
        return Json{{"error", code}};
    };
    // A row without a status is an exchange that got no HTTP answer, and there the connect flag
    // picks the message. With a status, a known code in "error" decides first. An unknown code
    // such as "invalid_token", a number in its place, or a body that is not an object leaves the
    // choice to the status: 401, 404 and 409 have texts of their own, while 500 and 503 read as a
    // network error.
    const struct {
        std::optional<int> status;
        Json body;
        bool connect;
        const char* message;
    } cases[] = {
        {401, body("invalid_credentials"), false, "Incorrect email or master password."},
        {409, body("email_taken"), false, "An account with that email already exists."},
        {403, body("device_revoked"), false, "This device was revoked. Sign in from a new device."},
        {429, body("rate_limited"), false, "Too many attempts. Try again in a minute."},
        {400, body("invalid_request"), false, "The server rejected the request."},
        // Codes win over statuses.
        {500, body("invalid_credentials"), false, "Incorrect email or master password."},
        {404, body("email_taken"), false, "An account with that email already exists."},
        {401, Json(), false, "Authentication failed."},
        {401, body("invalid_token"), false, "Authentication failed."},
        {404, body("not_found"), false, "No account found on this server."},
        {409, Json("conflict"), false, "Account already exists."},
        {500, Json(), false, "Network error. Check your connection and try again."},
        {503, body("unavailable"), false, "Network error. Check your connection and try again."},
        {404, Json{{"error", 5}}, false, "No account found on this server."},
        {std::nullopt, Json(), true, "Cannot reach the sync server. Check the server URL."},
        {std::nullopt, Json(), false, "Network error. Check your connection and try again."},
    };
    for (const auto& c : cases) {
        // Calls the mapping directly, with no server involved, so combinations can be tested that
        // a real server would hardly send, such as status 500 with "invalid_credentials".
        const ApiException e = SyncApi::_toApiException({c.status, c.body, c.connect});
        EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.body.dump() << " " << c.status.value_or(0);
        // The status is passed on as received, including its absence, even where the code alone
        // chose the message.
        EXPECT_EQ(e.statusCode(), c.status);
    }
}

// Every row of the table as the client meets it on the wire.
TEST(SyncApiErrors, AnswersFromAServer) {
    // One server and one client serve all rows. This works because apiFailure waits for the call
    // to end before the next row replaces the scripted answer.
    ScriptedServer server;
    SyncApi api(server.baseUrl());
    const struct {
        int status;
        const char* contentType;
        const char* body;
        const char* message;
    } cases[] = {
        {401, "application/json", R"({"error":"invalid_credentials"})",
         "Incorrect email or master password."},
        {409, "application/json", R"({"error":"email_taken"})", "An account with that email already exists."},
        {403, "application/json", R"({"error":"device_revoked"})",
         "This device was revoked. Sign in from a new device."},
        {429, "application/json; charset=utf-8", R"({"error":"rate_limited"})",
         "Too many attempts. Try again in a minute."},
        {400, "application/json", R"({"error":"invalid_request"})", "The server rejected the request."},
        {401, "application/json", R"({"error":"invalid_token"})", "Authentication failed."},
        {404, "text/plain", "not here", "No account found on this server."},
        {409, "application/json", "{}", "Account already exists."},
        {500, "application/json", "{}", "Network error. Check your connection and try again."},
        {502, "text/html", "<html>bad gateway</html>", "Network error. Check your connection and try again."},
        // A code in a body that is not declared JSON is not read.
        {401, "text/plain", R"({"error":"invalid_credentials"})", "Authentication failed."},
    };
    for (const auto& c : cases) {
        server.answerWith(c.status, c.contentType, c.body);
        // The arguments do not matter here: the scripted answer ignores the request, so the empty
        // device is enough.
        const ApiException e = apiFailure(api.login(QStringLiteral("a@b.test"), QStringLiteral("k"), {}));
        EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.status << " " << c.body;
        EXPECT_EQ(e.statusCode(), c.status) << c.body;
    }
}

TEST(SyncApiErrors, SuccessWithoutAJsonObjectIsUnexpected) {
    ScriptedServer server;
    SyncApi api(server.baseUrl());
    // A usable body must be declared as JSON, parse, and be an object. The last row would be a
    // valid page but is declared text/plain, so it is refused on its media type alone; the array,
    // the empty text and the broken text fail on their content.
    const struct {
        const char* contentType;
        const char* body;
    } cases[] = {
        {"text/html", "<html><body>Welcome to nginx</body></html>"},
        {"application/json", "[1,2]"},
        {"application/json", ""},
        {"application/json", "{not json"},
        {"text/plain", R"({"items":[],"cursor":1})"},
    };
    for (const auto& c : cases) {
        server.answerWith(200, c.contentType, c.body);
        const ApiException e = apiFailure(api.pull(0));
        EXPECT_EQ(e.message(), kUnexpected) << c.body;
        // The status stays empty although the server answered 200, so a caller cannot take this
        // exception for one that reports an HTTP error status.
        EXPECT_EQ(e.statusCode(), std::nullopt);
    }
    // Any JSON media type counts.
    for (const char* type : {"text/json", "application/vnd.velmor+json", "Application/JSON; charset=utf-8"}) {
        // The "+json" suffix counts, letter case does not, and parameters after the semicolon are
        // ignored. The cursor 9 differs from the 0 that was asked for, so it can come from the
        // body alone; without a cursor in the answer the result would be 0.
        server.answerWith(200, type, R"({"cursor":9})");
        EXPECT_EQ(awaitTask(api.pull(0)).cursor, 9) << type;
    }
}

TEST(SyncApiErrors, RefusedConnectionCannotReach) {
    // The system refuses the connection at once because nothing listens on this port, so no time
    // limit is needed here.
    SyncApi api(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    const ApiException e = apiFailure(api.fetchParams(QStringLiteral("a@b.test")));
    EXPECT_EQ(e.message(), kCannotReach);
    EXPECT_EQ(e.statusCode(), std::nullopt);
}

TEST(SyncApiErrors, ConnectTimeoutCannotReach) {
    // Declared before the client so that its queue stays full for the whole call.
    StuckListener stuck;
    SyncApi api(QStringLiteral("http://127.0.0.1:%1").arg(stuck.port()), {.connect = 300ms});
    QElapsedTimer clock;
    clock.start();
    const ApiException e = apiFailure(api.fetchParams(QStringLiteral("a@b.test")));
    EXPECT_EQ(e.message(), kCannotReach);
    EXPECT_EQ(e.statusCode(), std::nullopt);
    // The bound is far above the 300 ms limit to leave room for a slow machine, yet low enough to
    // show that this limit ended the attempt and not a much longer one of the system.
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(SyncApiErrors, ReceiveTimeoutIsANetworkError) {
    ScriptedServer server;
    server.answer([](const httplib::Request&, httplib::Response& res) {
        // The connection is accepted at once, then the answer takes 1500 ms against a receive
        // limit of 300 ms. As the failure comes after connecting, the message must be the network
        // error and not "cannot reach".
        std::this_thread::sleep_for(1500ms);
        res.set_content("{}", "application/json");
    });
    SyncApi api(server.baseUrl(), {.connect = 300ms, .receive = 300ms});
    const ApiException e = apiFailure(api.pull(0));
    EXPECT_EQ(e.message(), kNetworkError);
    EXPECT_EQ(e.statusCode(), std::nullopt);
}

// ---- Requests ----------------------------------------------------------------------

TEST(SyncApiRequests, HeadersAndBodies) {
    ScriptedServer server;
    server.answerWith(200, "application/json", kAuthAnswer);
    // The extra slash must not reach the wire; the check for "/v1/auth/register" below would see a
    // doubled slash.
    SyncApi api(server.baseUrl() + QStringLiteral("/"));
    const DeviceInfo device{QStringLiteral("d-1"), QStringLiteral("Windows PC"), QStringLiteral("windows")};
    // The numbers are memory, iterations and parallelism in that order, as the expected register
    // body shows. A memory of 0 is still written out.
    const KdfParams kdf{QStringLiteral("pbkdf2"), QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA=="), 0, 600000, 1};
    const WrappedKey wrapped{QStringLiteral("wc"), QStringLiteral("wn"), QStringLiteral("wm")};

    const AuthResponse registered = awaitTask(api.registerAccount(
        QStringLiteral("ann@example.test"), QStringLiteral("AUTH"), kdf, wrapped, device));
    EXPECT_EQ(registered.token, "tok");
    EXPECT_EQ(registered.userId, "u-1");
    EXPECT_EQ(registered.wrappedKey, (WrappedKey{"c", "n", "m"}));
    awaitTask(api.login(QStringLiteral("ann@example.test"), QStringLiteral("AUTH"), device));
    // Must come before fetchParams, as the sign-in answer has no "kdf" object and would make the
    // call fail. Salt and iterations are enough; the other parameters may be missing.
    server.answerWith(200, "application/json", R"({"kdf":{"salt":"c2FsdA==","iterations":3}})");
    awaitTask(api.fetchParams(QStringLiteral("a+b@example.test")));

    // Splits the recorded requests: indexes 0 to 2 were sent without a token, 3 and 4 with it.
    // Moving this line or adding a call changes the bounds of the two loops below.
    api.setToken(QStringLiteral("secret-token"));
    server.answerWith(200, "application/json", R"({"applied":2})");
    // The ids are not in sorted order, which lets the body check show that items are sent in the
    // order given.
    awaitTask(api.push(
        {sampleItem(QStringLiteral("i-2")), sampleItem(QStringLiteral("i-1"), VaultKind::Identity)}));
    awaitTask(api.pull(17));

    // A copy taken after all five calls have ended, so the loops and index checks below work on a
    // list that no longer changes.
    const auto requests = server.requests();
    // A fatal check, since the lines below index up to requests[4] and would read past the end if
    // a request were missing.
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Accept"), "application/json") << r.path;
        // "identity" asks the server to send the body without compression.
        EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.path;
    }
    // No authorisation before the token; every request afterwards carries it.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(requests[i].hasHeader("Authorization")) << requests[i].path;
    for (std::size_t i = 3; i < 5; ++i)
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer secret-token") << requests[i].path;

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/auth/register");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The length is compared with the bytes the server received, not with a count of characters.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
    // are fixed as well.
    EXPECT_EQ(requests[0].body,
              R"({"email":"ann@example.test","authKey":"AUTH","kdf":{"algorithm":"pbkdf2",)"
              R"("salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":0,"iterations":600000,"parallelism":1},)"
              R"("wrappedKey":{"cipher":"wc","nonce":"wn","mac":"wm"},)"
              R"("device":{"id":"d-1","name":"Windows PC","platform":"windows"}})");
    EXPECT_EQ(requests[1].path, "/v1/auth/login");
    EXPECT_EQ(requests[1].body, R"({"email":"ann@example.test","authKey":"AUTH",)"
                                R"("device":{"id":"d-1","name":"Windows PC","platform":"windows"}})");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].path, "/v1/auth/params");
    // The server has already decoded the query. An unescaped "+" would arrive here as a space.
    EXPECT_EQ(requests[2].params.find("email")->second, "a+b@example.test");
    // A GET has no body, so it must not declare a type for one.
    EXPECT_FALSE(requests[2].hasHeader("Content-Type"));
    EXPECT_EQ(requests[3].path, "/v1/sync/push");
    // The kind travels as "type" here, while StoredItem::toJson writes it as "kind". The two
    // formats are separate and must not be swapped.
    EXPECT_EQ(
        requests[3].body,
        R"({"items":[{"id":"i-2","type":"host","cipher":"Y2lwaGVy","nonce":"bm9uY2Vub25jZTEy",)"
        R"("mac":"bWFjbWFjbWFjbWFjbWFjbQ==","hlc":"1700000000123-00007-node","deleted":false,)"
        R"("updatedAt":1700000000123},{"id":"i-1","type":"identity","cipher":"Y2lwaGVy",)"
        R"("nonce":"bm9uY2Vub25jZTEy","mac":"bWFjbWFjbWFjbWFjbWFjbQ==","hlc":"1700000000123-00007-node",)"
        R"("deleted":false,"updatedAt":1700000000123}]})");
    EXPECT_EQ(requests[4].path, "/v1/sync/pull");
    EXPECT_EQ(requests[4].params.find("since")->second, "17");
}

TEST(SyncApiRequests, PathPrefixIsKept) {
    ScriptedServer server;
    // Two trailing slashes after a path: both go, but "/vault/api" must remain in front of the
    // service path.
    SyncApi api(server.baseUrl() + QStringLiteral("/vault/api//"));
    awaitTask(api.pull(0));
    ASSERT_EQ(server.requests().size(), 1u);
    // The recorded path holds no query; "since" is kept apart in params.
    EXPECT_EQ(server.requests()[0].path, "/vault/api/v1/sync/pull");
}

// ---- Reading answers ---------------------------------------------------------------

TEST(SyncApiAnswers, PullPageDefaultsAndItems) {
    ScriptedServer server;
    SyncApi api(server.baseUrl());

    server.answerWith(200, "application/json", "{}");
    PullPage page = awaitTask(api.pull(41));
    EXPECT_TRUE(page.items.isEmpty());
    // Without a cursor in the answer the page returns the position that was asked for, here 41, so
    // a caller that stores it neither moves back to 0 nor skips anything.
    EXPECT_EQ(page.cursor, 41);
    EXPECT_FALSE(page.hasMore);

    // The first item leaves out type, deleted and updatedAt to show their defaults. The second
    // sets all three, with 12.9 cut to 12. The third has an unknown type in the wrong letter case,
    // a text in place of a boolean, and empty texts, and is still accepted. The cursor 7.0 reads
    // as 7.
    server.answerWith(
        200, "application/json",
        R"({"items":[{"id":"a","cipher":"c","nonce":"n","mac":"m","hlc":"h"},)"
        R"({"id":"b","type":"identity","cipher":"c","nonce":"n","mac":"m","hlc":"h2",)"
        R"("deleted":true,"updatedAt":12.9},)"
        R"({"id":"c","type":"Identity","cipher":"","nonce":"","mac":"","hlc":"","deleted":"true"}],)"
        R"("cursor":7.0,"hasMore":true})");
    page = awaitTask(api.pull(0));
    // Fatal, because the checks below index items 0 to 2.
    ASSERT_EQ(page.items.size(), 3);
    EXPECT_EQ(page.cursor, 7);
    EXPECT_TRUE(page.hasMore);
    EXPECT_EQ(page.items[0].kind, VaultKind::Host);
    EXPECT_FALSE(page.items[0].deleted);
    EXPECT_EQ(page.items[0].updatedAt, 0);
    EXPECT_EQ(page.items[1].kind, VaultKind::Identity);
    EXPECT_TRUE(page.items[1].deleted);
    EXPECT_EQ(page.items[1].updatedAt, 12);
    EXPECT_EQ(page.items[1].hlc, "h2");
    EXPECT_EQ(page.items[2].kind, VaultKind::Host);
    EXPECT_FALSE(page.items[2].deleted);
    // The answers carry no such flag; items that come from the server start out with nothing left
    // to send.
    for (const StoredItem& item : page.items)
        EXPECT_FALSE(item.dirty);

    // A value that is not a boolean reads as false and does not fail the page, unlike a cursor of
    // the wrong type in the table below.
    server.answerWith(200, "application/json", R"({"hasMore":"yes","cursor":3})");
    EXPECT_FALSE(awaitTask(api.pull(0)).hasMore);

    // A missing "applied" counts as 0, and a fraction is cut: 3.7 gives 3.
    server.answerWith(200, "application/json", R"({"ignored":1,"cursor":5})");
    EXPECT_EQ(awaitTask(api.push({})).applied, 0);
    server.answerWith(200, "application/json", R"({"applied":3.7})");
    EXPECT_EQ(awaitTask(api.push({})).applied, 3);
}

// Malformed answers fail with a type error, not an ApiException.
TEST(SyncApiAnswers, MalformedAnswersAreTypeErrors) {
    ScriptedServer server;
    SyncApi api(server.baseUrl());
    // Names the client call a row is meant for, as each one reads a different part of the answer.
    enum Call { Params, Login, Pull, Push };
    // All bodies are valid JSON objects sent with status 200, so they pass the check for
    // unexpected answers and fail while their fields are read. Sign-in fields are required. In
    // pull and push answers a missing cursor or count has a default, but one of the wrong type
    // throws.
    const struct {
        Call call;
        const char* body;
    } cases[] = {
        {Params, R"({})"},
        {Params, R"({"kdf":"pbkdf2"})"},
        {Params, R"({"kdf":{"salt":"c2FsdA=="}})"},
        {Login, R"({"user":{"id":"u","email":"e"},"wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})"},
        {Login,
         R"({"token":5,"user":{"id":"u","email":"e"},"wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})"},
        {Login, R"({"token":"t","wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})"},
        {Login, R"({"token":"t","user":{"id":"u"},"wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})"},
        {Login,
         R"({"token":"t","user":{"id":"u","email":1},"wrappedKey":{"cipher":"c","nonce":"n","mac":"m"}})"},
        {Login,
         R"({"token":"t","user":{"id":"u","email":"e"},"wrappedKey":{"cipher":"c","nonce":"n","mac":3}})"},
        {Login, R"({"token":"t","user":{"id":"u","email":"e"},"wrappedKey":[]})"},
        {Pull, R"({"items":{}})"},
        {Pull, R"({"items":[5]})"},
        {Pull, R"({"items":[{"cipher":"c","nonce":"n","mac":"m","hlc":"h"}]})"},
        {Pull, R"({"items":[{"id":"a","cipher":"c","nonce":"n","mac":"m","hlc":7}]})"},
        {Pull, R"({"items":[{"id":"a","cipher":"c","nonce":"n","mac":"m","hlc":"h","updatedAt":"x"}]})"},
        {Pull, R"({"cursor":"5"})"},
        {Push, R"({"applied":"2"})"},
        {Push, R"({"applied":2,"ignored":"0"})"},
        {Push, R"({"applied":2,"cursor":[]})"},
    };
    for (const auto& c : cases) {
        server.answerWith(200, "application/json", c.body);
        // The calls return different result types, so this coroutine wraps them into one
        // Task<void> and drops the result. Its captures live in the lambda object, which must
        // therefore outlive the task; keeping it in a named variable ensures that, where a lambda
        // created and called in one expression could be gone before the task resumes.
        const auto run = [&]() -> QCoro::Task<void> {
            switch (c.call) {
            case Params:
                co_await api.fetchParams(QStringLiteral("a@b.test"));
                break;
            case Login:
                co_await api.login(QStringLiteral("a@b.test"), QStringLiteral("k"), {});
                break;
            case Pull:
                co_await api.pull(0);
                break;
            case Push:
                co_await api.push({});
                break;
            }
        };
        // The task is created and awaited within this statement, so the scripted answer cannot
        // change under a running call. An ApiException would fail the row here, as would no
        // exception at all.
        EXPECT_THROW(awaitTask(run()), TypeError) << c.body;
    }
}
