// The sync engine: pushing in acknowledged batches through a real velmor-server, and
// pulling and merging pages that a scripted server serves, including failures halfway
// and a run abandoned while it waits.
#include "print_qt.h"
#include "scripted_server.h"
#include "server_behind_proxy.h"
#include "support/await_task.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "sync/sync_engine.h"

#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

StoredItem envelope(const QString& id, const QString& hlc, bool dirty,
                    const QString& cipher = QStringLiteral("AAAA")) {
    StoredItem item;
    item.id = id;
    item.kind = VaultKind::Host;
    item.cipher = cipher;
    item.nonce = QStringLiteral("bm9uY2Vub25jZTEy");
    item.mac = QStringLiteral("bWFjbWFjbWFjbWFjbWFjbQ==");
    item.hlc = hlc;
    item.updatedAt = 1700000000000;
    item.dirty = dirty;
    return item;
}

QString hlcText(qint64 millis, int counter = 0, const QString& node = QStringLiteral("remote")) {
    return Hlc{millis, counter, node}.encode();
}

// A device's local side: a store in a folder of its own and a clock.
struct Local {
    Local() : store(std::make_shared<LocalStore>(dir.path())) { store->open(); }
    QTemporaryDir dir;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<HlcClock> clock = std::make_shared<HlcClock>(QStringLiteral("local"), std::nullopt);

    std::shared_ptr<SyncEngine> engine(const QString& url, const std::optional<QString>& token = {}) {
        auto api = std::make_shared<SyncApi>(url);
        if (token)
            api->setToken(*token);
        return std::make_shared<SyncEngine>(store, api, clock);
    }
    StoredItem item(const QString& id) const {
        for (const StoredItem& i : store->allItems())
            if (i.id == id)
                return i;
        return {};
    }
};

// Registers an account directly (cheap parameters: the server does not judge them)
// and returns its token.
QString registerAccount(const QString& url, const QString& email) {
    CryptoService crypto;
    const KdfParams kdf{QStringLiteral("pbkdf2"), crypto.randomBase64(), 0, 1, 1};
    const QByteArray master = crypto.deriveMasterKeyBlocking(QStringLiteral("password"), kdf);
    SyncApi api(url);
    const WrappedKey wrapped = crypto.wrapVaultKey(crypto.randomBytes(32), crypto.deriveWrapKey(master));
    const DeviceInfo device{QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("Test PC"),
                            QStringLiteral("linux")};
    return awaitTask(api.registerAccount(email, crypto.deriveAuthKey(master), kdf, wrapped, device)).token;
}

int itemsInPush(const HttpProxy::Request& r) {
    return int(Json::parse(r.body.toStdString())["items"].size());
}

class EngineWithServer : public ServerBehindProxy {
protected:
    void SetUp() override {
        ServerBehindProxy::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        token = registerAccount(proxy->baseUrl(), QStringLiteral("engine@example.test"));
        proxy->clearRequests();
    }

    // n dirty items with ids in ascending order.
    QList<StoredItem> dirtyItems(int n) {
        QList<StoredItem> items;
        for (int i = 0; i < n; ++i)
            items.append(envelope(QStringLiteral("item-%1").arg(i, 4, 10, QLatin1Char('0')),
                                  hlcText(1700000000000 + i, 0, QStringLiteral("local")), true));
        return items;
    }

    QString token;
};

} // namespace

// ---- Pushing -----------------------------------------------------------------------

TEST_F(EngineWithServer, PushesInBatchesOf200AndAcknowledgesEach) {
    Local a;
    a.store->putItems(dirtyItems(450));
    const SyncReport report = awaitTask(a.engine(proxy->baseUrl(), token)->sync());
    EXPECT_EQ(report.pushed, 450);

    QList<int> batches;
    for (const auto& r : proxy->requests())
        if (r.path == "/v1/sync/push")
            batches.append(itemsInPush(r));
    EXPECT_EQ(batches, (QList<int>{200, 200, 50}));
    EXPECT_TRUE(a.store->dirtyItems().isEmpty());

    // A second device pulls all of them (500 to a page on this server).
    Local b;
    const SyncReport pulled = awaitTask(b.engine(proxy->baseUrl(), token)->sync());
    EXPECT_EQ(pulled.pushed, 0);
    EXPECT_EQ(pulled.pulled, 450);
    EXPECT_EQ(b.store->allItems().size(), 450);
    EXPECT_GT(b.store->readCursor(), 0);
}

// The failed batch ends the pushing, not the run: it still pulls, and reports the
// failure.
TEST_F(EngineWithServer, FailedBatchAndThoseAfterItStayDirty) {
    Local a;
    a.store->putItems(dirtyItems(450));
    int pushes = 0;
    proxy->setPolicy([&](const HttpProxy::Request& r) {
        if (r.path == "/v1/sync/push" && ++pushes == 2)
            return HttpProxy::Action::Fail500;
        return HttpProxy::Action::Forward;
    });
    const SyncReport report = awaitTask(a.engine(proxy->baseUrl(), token)->sync());
    EXPECT_EQ(report.pushed, 200);
    ASSERT_TRUE(report.pushFailure);
    try {
        std::rethrow_exception(report.pushFailure);
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), "Network error. Check your connection and try again.");
        EXPECT_EQ(e.statusCode(), 500);
    }
    const QList<StoredItem> dirty = a.store->dirtyItems();
    ASSERT_EQ(dirty.size(), 250);
    EXPECT_EQ(dirty.first().id, "item-0200");
    EXPECT_EQ(proxy->count("/v1/sync/push"), 2) << "no batch after the failed one";
    EXPECT_EQ(proxy->count("/v1/sync/pull"), 1);
    EXPECT_EQ(a.store->readCursor(), 200) << "the pull brought the cursor to the pushed batch";

    // The next run sends what is left, in two batches.
    proxy->setPolicy({});
    proxy->clearRequests();
    EXPECT_EQ(awaitTask(a.engine(proxy->baseUrl(), token)->sync()).pushed, 250);
    EXPECT_EQ(proxy->count("/v1/sync/push"), 2);
    EXPECT_TRUE(a.store->dirtyItems().isEmpty());
}

// A server that reads request bodies of at most 64 KiB. Pushes are split to fit in
// it, an item too large for it on its own stays dirty and is reported, and the run
// still pulls what another device pushed. The limit is the one the server states in
// its answers; a client that has not heard it yet finds it by the refusals.
TEST(EngineWithABodyLimit, PushesWhatFitsReportsWhatCannotAndStillPulls) {
    constexpr qint64 kLimit = 64 * 1024;
    ServerFixture server;
    server.setExtraArgs({QStringLiteral("--max-body"), QString::number(kLimit)});
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    HttpProxy proxy(server.port());
    const QString token = registerAccount(proxy.baseUrl(), QStringLiteral("limit@example.test"));

    struct Case {
        const char* what;
        bool limitHeard;
    };
    const Case cases[] = {{"limit stated by an earlier answer", true}, {"limit not heard yet", false}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        // Another device's change, waiting to be pulled.
        Local other;
        const QString theirs = QStringLiteral("theirs-%1").arg(run);
        other.store->putItem(
            envelope(theirs, hlcText(1700000000000 + run, 0, QStringLiteral("other")), true));
        ASSERT_EQ(awaitTask(other.engine(proxy.baseUrl(), token)->sync()).pushed, 1);

        // 30 items of 5 KiB (150 KiB in all) and one of 100 KiB.
        Local a;
        QList<StoredItem> items;
        for (int i = 0; i < 30; ++i)
            items.append(envelope(QStringLiteral("run%1-item-%2").arg(run).arg(i, 2, 10, QLatin1Char('0')),
                                  hlcText(1700000001000 + i, 0, QStringLiteral("local")), true,
                                  QString(5 * 1024, QLatin1Char('A'))));
        const QString big = QStringLiteral("run%1-item-big").arg(run);
        items.append(envelope(big, hlcText(1700000002000, 0, QStringLiteral("local")), true,
                              QString(100 * 1024, QLatin1Char('B'))));
        a.store->putItems(items);

        auto api = std::make_shared<SyncApi>(proxy.baseUrl());
        api->setToken(token);
        if (c.limitHeard)
            awaitTask(api->pull(0));
        EXPECT_EQ(api->maxBody(), c.limitHeard ? kLimit : SyncApi::DefaultMaxBody);
        proxy.clearRequests();
        SyncEngine engine(a.store, api, a.clock);
        const SyncReport report = awaitTask(engine.sync());

        EXPECT_FALSE(report.pushFailure);
        EXPECT_EQ(report.pushed, 30);
        EXPECT_EQ(report.refused, QStringList{big});
        const QList<StoredItem> dirty = a.store->dirtyItems();
        ASSERT_EQ(dirty.size(), 1);
        EXPECT_EQ(dirty.first().id, big);
        EXPECT_EQ(a.item(theirs).id, theirs) << "the pull arrived";
        EXPECT_EQ(api->maxBody(), kLimit);

        int pushes = 0;
        bool bigSent = false;
        for (const auto& r : proxy.requests()) {
            if (r.path != "/v1/sync/push")
                continue;
            ++pushes;
            bigSent = bigSent || r.body.contains(big.toUtf8());
            if (c.limitHeard) {
                EXPECT_LE(r.body.size(), kLimit);
            }
        }
        if (c.limitHeard) {
            EXPECT_EQ(pushes, 3) << "30 items of 5 KiB in 64 KiB bodies";
            EXPECT_FALSE(bigSent) << "an item that cannot fit is never sent";
        } else {
            EXPECT_GT(pushes, 3);
            EXPECT_TRUE(bigSent);
        }
    }
}

TEST_F(EngineWithServer, NothingDirtyMeansNoPush) {
    Local a;
    a.store->putItem(envelope(QStringLiteral("clean"), hlcText(1700000000000), false));
    awaitTask(a.engine(proxy->baseUrl(), token)->sync());
    EXPECT_EQ(proxy->count("/v1/sync/push"), 0);
    EXPECT_EQ(proxy->count("/v1/sync/pull"), 1);
}

TEST_F(EngineWithServer, ExpiredTokenIsRefusedWith401) {
    Local a;
    a.store->putItems(dirtyItems(1));
    try {
        awaitTask(a.engine(proxy->baseUrl(), QStringLiteral("not-a-token"))->sync());
        FAIL() << "the run did not fail";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), "Authentication failed.");
        EXPECT_EQ(e.statusCode(), 401);
    }
    EXPECT_EQ(a.store->dirtyItems().size(), 1);
}

// ---- Pulling and merging -----------------------------------------------------------

namespace {

// Serves pull pages in order: each call to /v1/sync/pull takes the next answer.
class PagedServer {
public:
    explicit PagedServer(std::vector<std::pair<int, std::string>> pages) : _pages(std::move(pages)) {
        server.answer([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            if (req.path != "/v1/sync/pull" || _next >= _pages.size()) {
                res.set_content(R"({"applied":0})", "application/json");
                return;
            }
            const auto& [status, body] = _pages[_next++];
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    std::vector<std::string> sinceSent() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path == "/v1/sync/pull")
                out.push_back(r.params.find("since")->second);
        return out;
    }
    ScriptedServer server;

private:
    std::mutex _mutex;
    std::vector<std::pair<int, std::string>> _pages;
    std::size_t _next = 0;
};

std::string wireItem(const QString& id, const QString& hlc, const char* cipher) {
    Json j = SyncApi::itemToWire(envelope(id, hlc, false, QString::fromUtf8(cipher)));
    return j.dump();
}

} // namespace

TEST(SyncEngineMerge, LastWriterWinsOnClockText) {
    Local a;
    const QString base = hlcText(1700000000500, 3, QStringLiteral("local"));
    for (const char* id : {"equal", "greater", "lesser", "garbled"})
        a.store->putItem(envelope(QString::fromUtf8(id), base, true, QStringLiteral("LOCAL")));
    const QString lesser = hlcText(1700000000400, 0);
    const QString greater = hlcText(1700000000500, 4);
    // Does not parse, yet compares greater than any clock text of this era.
    const QString garbled = QStringLiteral("9-not-a-clock");
    PagedServer paged(
        {{200, R"({"items":[)" + wireItem("equal", base, "REMOTE") + "," +
                   wireItem("greater", greater, "REMOTE") + "," + wireItem("lesser", lesser, "REMOTE") + "," +
                   wireItem("garbled", garbled, "REMOTE") + "," + wireItem("new", lesser, "REMOTE") + "," +
                   wireItem("lesser", hlcText(1, 0), "OLDER") + R"(],"cursor":12})"},
         {200, R"({"items":[],"cursor":99})"}});
    auto engine = a.engine(paged.server.baseUrl());
    EXPECT_EQ(awaitTask(engine->_pullAll()), 3);

    EXPECT_EQ(a.item(QStringLiteral("equal")).cipher, "LOCAL");
    EXPECT_TRUE(a.item(QStringLiteral("equal")).dirty);
    EXPECT_EQ(a.item(QStringLiteral("greater")).cipher, "REMOTE");
    EXPECT_FALSE(a.item(QStringLiteral("greater")).dirty);
    EXPECT_EQ(a.item(QStringLiteral("lesser")).cipher, "LOCAL");
    EXPECT_EQ(a.item(QStringLiteral("garbled")).cipher, "REMOTE");
    EXPECT_EQ(a.item(QStringLiteral("new")).cipher, "REMOTE");
    EXPECT_EQ(a.store->readCursor(), 12);
    // The first page had no hasMore: the second was never asked for.
    EXPECT_EQ(paged.sinceSent(), (std::vector<std::string>{"0"}));
    // The clock moved past the greatest parsable value it saw, not to the garbled one.
    ASSERT_TRUE(a.clock->last().has_value());
    EXPECT_GT(a.clock->last()->encode(), greater);
    EXPECT_EQ(a.clock->last()->node, "local");
}

TEST(SyncEngineMerge, LesserItemsStillAdvanceTheClock) {
    Local a;
    a.store->putItem(envelope(QStringLiteral("x"), hlcText(4102444800000, 0, QStringLiteral("local")), true));
    const QString seen = hlcText(4102444700000, 5);
    PagedServer paged({{200, R"({"items":[)" + wireItem("x", seen, "OLD") + R"(],"cursor":1})"}});
    EXPECT_EQ(awaitTask(a.engine(paged.server.baseUrl())->_pullAll()), 0);
    ASSERT_TRUE(a.clock->last().has_value());
    EXPECT_EQ(a.clock->last()->millis, 4102444700000);
    EXPECT_EQ(a.clock->last()->counter, 6);
}

TEST(SyncEngineMerge, SameIdTwiceInAPageComparesWithThePageStart) {
    Local a;
    a.store->putItem(
        envelope(QStringLiteral("x"), hlcText(1700000000000, 5), false, QStringLiteral("LOCAL")));
    PagedServer paged({{200, R"({"items":[)" + wireItem("x", hlcText(1700000000000, 9), "FIRST") + "," +
                                 wireItem("x", hlcText(1700000000000, 7), "SECOND") + R"(],"cursor":2})"}});
    EXPECT_EQ(awaitTask(a.engine(paged.server.baseUrl())->_pullAll()), 2);
    EXPECT_EQ(a.item(QStringLiteral("x")).cipher, "SECOND");
}

TEST(SyncEnginePull, EmptyPagesWithMoreStillSaveTheCursor) {
    Local a;
    PagedServer paged(
        {{200, R"({"items":[],"cursor":5,"hasMore":true})"},
         {200, R"({"items":[)" + wireItem("a", hlcText(1700000000000), "R") + R"(],"cursor":9})"}});
    EXPECT_EQ(awaitTask(a.engine(paged.server.baseUrl())->_pullAll()), 1);
    EXPECT_EQ(paged.sinceSent(), (std::vector<std::string>{"0", "5"}));
    EXPECT_EQ(a.store->readCursor(), 9);
}

TEST(SyncEnginePull, FailureHalfwayResumesAfterTheLastPage) {
    Local a;
    PagedServer paged(
        {{200,
          R"({"items":[)" + wireItem("a", hlcText(1700000000000), "R") + R"(],"cursor":5,"hasMore":true})"},
         {503, R"({"error":"unavailable"})"},
         {200, R"({"items":[)" + wireItem("b", hlcText(1700000000001), "R") + R"(],"cursor":8})"}});
    auto engine = a.engine(paged.server.baseUrl());
    EXPECT_THROW(awaitTask(engine->_pullAll()), ApiException);
    EXPECT_EQ(a.store->readCursor(), 5);
    EXPECT_EQ(a.store->allItems().size(), 1);
    EXPECT_EQ(awaitTask(engine->_pullAll()), 1);
    EXPECT_EQ(paged.sinceSent(), (std::vector<std::string>{"0", "5", "5"}));
    EXPECT_EQ(a.store->readCursor(), 8);
}

// Abandoned while the answer is on its way: the run ends without writing the page,
// the cursor or anything else, and sends nothing more.
TEST(SyncEnginePull, AbandonedRunWritesNothing) {
    Local a;
    a.store->putItem(
        envelope(QStringLiteral("mine"), hlcText(1700000000000, 0, QStringLiteral("local")), true));
    const Json metaBefore = a.store->readMeta();
    ScriptedServer server;
    server.answer([](const httplib::Request& req, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (req.path == "/v1/sync/push")
            res.set_content(R"({"applied":1})", "application/json");
        else
            res.set_content(R"({"items":[)" + wireItem("theirs", hlcText(4102444800000), "R") +
                                R"(],"cursor":77,"hasMore":true})",
                            "application/json");
    });
    auto engine = a.engine(server.baseUrl());

    // During the push.
    QCoro::Task<SyncReport> run = engine->sync();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    engine->abandon();
    EXPECT_TRUE(awaitTask(std::move(run)).abandoned);
    EXPECT_TRUE(a.item(QStringLiteral("mine")).dirty); // no acknowledgement
    EXPECT_EQ(server.requests().size(), 1u);           // no pull

    // During a pull.
    auto second = a.engine(server.baseUrl());
    QCoro::Task<qint64> pull = second->_pullAll();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    second->abandon();
    EXPECT_EQ(awaitTask(std::move(pull)), 0);
    EXPECT_EQ(a.store->allItems().size(), 1);
    EXPECT_EQ(a.store->readMeta(), metaBefore);
    EXPECT_FALSE(a.clock->last().has_value());
    EXPECT_EQ(server.requests().size(), 2u);
}

// A local edit made while a page is on its way is newer than the page's copy of the
// item: the page is compared with the store as it is when the page arrives.
TEST(SyncEnginePull, LocalEditDuringAPullIsNotOverwritten) {
    Local a;
    a.store->putItem(envelope(QStringLiteral("x"), hlcText(1700000000000, 0), false, QStringLiteral("OLD")));
    ScriptedServer server;
    server.answer([](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content(R"({"items":[)" + wireItem("x", hlcText(1700000000000, 5), "REMOTE") +
                            R"(],"cursor":3})",
                        "application/json");
    });
    auto engine = a.engine(server.baseUrl());
    QCoro::Task<qint64> pull = engine->_pullAll();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    a.store->putItem(envelope(QStringLiteral("x"), hlcText(1700000000000, 9, QStringLiteral("local")), true,
                              QStringLiteral("EDITED")));
    EXPECT_EQ(awaitTask(std::move(pull)), 0);
    EXPECT_EQ(a.item(QStringLiteral("x")).cipher, "EDITED");
    EXPECT_TRUE(a.item(QStringLiteral("x")).dirty);
    EXPECT_EQ(a.store->readCursor(), 3);
}
