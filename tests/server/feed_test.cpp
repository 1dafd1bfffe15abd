// The per-account change feed: which pushed items are kept (also with ids repeated
// within a batch), pull order, cursors and pages, account scoping, and a push racing a
// pull.

#include "server/crypto_util.h"
#include "server_harness.h"

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace velmor::server::test {
namespace {

class FeedTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        db = std::make_unique<TestDatabase>(GetParam());
        VELMOR_REQUIRE_ENGINE(*db);
        server = std::make_unique<LocalServer>(db->location());
        client = std::make_unique<httplib::Client>(server->client());
        alice = registerAccount(*client, "alice@example.com");
    }

    Answer push(const std::vector<Json>& items, const TestAccount& who) {
        return post(*client, "/v1/sync/push", pushBody(items), who.token);
    }
    Answer push(const std::vector<Json>& items) { return push(items, alice); }
    Answer pull(std::int64_t since, const TestAccount& who) {
        return get(*client, "/v1/sync/pull?since=" + std::to_string(since), who.token);
    }
    Answer pull(std::int64_t since) { return pull(since, alice); }

    static std::vector<std::string> ids(const Answer& page) {
        std::vector<std::string> out;
        for (const Json& i : page.body["items"])
            out.push_back(i["id"].get<std::string>());
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<httplib::Client> client;
    TestAccount alice;
};

void expectOutcome(const Answer& a, int applied, int ignored, int cursor, const char* what) {
    ASSERT_EQ(a.status, 200) << what << ": " << a.raw;
    EXPECT_EQ(a.body["applied"], applied) << what;
    EXPECT_EQ(a.body["ignored"], ignored) << what;
    EXPECT_EQ(a.body["cursor"], cursor) << what;
}

TEST_P(FeedTest, PushKeepsAnItemOnlyWhenItsClockTextIsGreater) {
    expectOutcome(push({item("a", "0002", "djI=")}), 1, 0, 1, "new item");
    expectOutcome(push({item("a", "0002", "b3RoZXI=")}), 0, 1, 1, "equal clock text");
    expectOutcome(push({item("a", "0001", "b2xk")}), 0, 1, 1, "lesser clock text");
    expectOutcome(push({item("a", "0003", "djM=")}), 1, 0, 2, "greater clock text");
    // Within one batch each item is compared with what the earlier ones left.
    expectOutcome(push({item("b", "0005"), item("b", "0004"), item("b", "0006", "YjY=")}), 2, 1, 4,
                  "one batch");

    const Answer page = pull(0);
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.body["items"].size(), 2u);
    EXPECT_EQ(page.body["items"][0].dump(), item("a", "0003", "djM=").dump()) << "wire form, keys in order";
    EXPECT_EQ(page.body["items"][1]["hlc"], "0006");
    EXPECT_EQ(page.body["items"][1]["cipher"], "YjY=");

    // A deletion marker is a change like any other.
    expectOutcome(push({item("a", "0007", "", true)}), 1, 0, 5, "deletion");
    const Answer after = pull(4);
    ASSERT_EQ(after.body["items"].size(), 1u);
    EXPECT_EQ(after.body["items"][0]["deleted"], true);
    EXPECT_EQ(after.body["cursor"], 5);
}

TEST_P(FeedTest, ClockTextsCompareInUtf16CodeUnitOrder) {
    // U+1F600 is a surrogate pair (D83D DE00) in UTF-16 and sorts before U+E000,
    // although its UTF-8 bytes (F0 ...) sort after those of U+E000 (EE ...).
    const std::string privateUse = "\xee\x80\x80";
    const std::string emoji = "\xf0\x9f\x98\x80";
    expectOutcome(push({item("x", "1" + privateUse)}), 1, 0, 1, "store U+E000");
    expectOutcome(push({item("x", "1" + emoji)}), 0, 1, 1, "U+1F600 is less");
    expectOutcome(push({item("y", "1" + emoji)}), 1, 0, 2, "store U+1F600");
    expectOutcome(push({item("y", "1" + privateUse)}), 1, 0, 3, "U+E000 is greater");
    const Answer page = pull(0);
    EXPECT_EQ(page.body["items"][0]["hlc"], "1" + privateUse);
    EXPECT_EQ(page.body["items"][1]["hlc"], "1" + privateUse);
}

// Batches in which ids repeat, with clock texts that rise, fall and tie (some outside
// the Basic Multilingual Plane), against the rule applied one item at a time: the
// counts, the cursor and every stored item with its bytes and position must match.
TEST_P(FeedTest, BatchesWithRepeatedIdsKeepWhatItemByItemApplicationWould) {
    struct Kept {
        std::string hlc;
        std::string cipher;
        std::int64_t position = 0;
    };
    std::map<std::string, Kept> model;
    std::int64_t head = 0;
    std::mt19937 random(11);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const std::array<std::string, 4> tails = {"", "a", "\xee\x80\x80", "\xf0\x9f\x98\x80"};
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<Json> items;
        std::int64_t applied = 0;
        const int size = 1 + pick(10);
        for (int n = 0; n < size; ++n) {
            const std::string id = "item-" + std::to_string(pick(3));
            // Texts rise slowly from batch to batch, so later batches still win some.
            char step[8];
            std::snprintf(step, sizeof step, "%03d", batch + pick(3));
            const std::string hlc = step + tails[static_cast<std::size_t>(pick(4))];
            const std::string cipher = base64Encode(id + "/" + std::to_string(batch) + "/" + std::to_string(n));
            items.push_back(item(id, hlc, cipher));
            const auto stored = model.find(id);
            if (incomingWins(stored == model.end() ? std::nullopt : std::optional(stored->second.hlc), hlc)) {
                model[id] = Kept{hlc, cipher, ++head};
                ++applied;
            }
        }
        SCOPED_TRACE("batch " + std::to_string(batch));
        expectOutcome(push(items), static_cast<int>(applied), size - static_cast<int>(applied),
                      static_cast<int>(head), "batch");
    }
    // The feed lists the kept items in position order.
    std::map<std::int64_t, std::tuple<std::string, std::string, std::string>> expected;
    for (const auto& [id, kept] : model)
        expected[kept.position] = {id, kept.hlc, kept.cipher};
    std::vector<std::tuple<std::string, std::string, std::string>> want, got;
    for (const auto& [position, entry] : expected)
        want.push_back(entry);
    const Answer page = pull(0);
    ASSERT_EQ(page.status, 200) << page.raw;
    for (const Json& i : page.body["items"])
        got.emplace_back(i["id"].get<std::string>(), i["hlc"].get<std::string>(), i["cipher"].get<std::string>());
    EXPECT_EQ(got, want);
    EXPECT_EQ(page.body["cursor"], head);
}

TEST_P(FeedTest, PullFollowsTheFeedFromACursor) {
    expectOutcome(push({item("a", "1"), item("b", "1"), item("c", "1")}), 3, 0, 3, "three items");
    expectOutcome(push({item("b", "2")}), 1, 0, 4, "b changes again");

    const Answer all = pull(0);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "c", "b"})) << "a changed item moves to the end";
    EXPECT_EQ(all.body["cursor"], 4);
    EXPECT_EQ(all.body["hasMore"], false);
    EXPECT_EQ(ids(pull(3)), std::vector<std::string>{"b"});
    EXPECT_EQ(ids(pull(1)), (std::vector<std::string>{"c", "b"}))
        << "position 2, left by b's change, is gone";
    // Pulling again from an older cursor repeats the same answer.
    EXPECT_EQ(pull(0).raw, all.raw);

    const Answer upToDate = pull(4);
    EXPECT_EQ(upToDate.raw, R"({"items":[],"cursor":4,"hasMore":false})");
    // A cursor ahead of the feed (a device that synced with a database since
    // replaced) is brought back to the head, so it misses nothing written later.
    EXPECT_EQ(pull(1000).raw, R"({"items":[],"cursor":4,"hasMore":false})");
}

TEST_P(FeedTest, LargeFeedsArriveInPagesOf500) {
    for (int batch = 0; batch < 2; ++batch) {
        std::vector<Json> items;
        for (int i = 0; i < 600; ++i)
            items.push_back(item("item-" + std::to_string(batch * 600 + i), "1"));
        ASSERT_EQ(push(items).body["applied"], 600);
    }
    std::set<std::string> seen;
    std::int64_t cursor = 0;
    std::vector<std::pair<std::size_t, bool>> pages;
    for (;;) {
        const Answer page = pull(cursor);
        ASSERT_EQ(page.status, 200);
        for (const std::string& id : ids(page))
            seen.insert(id);
        pages.emplace_back(page.body["items"].size(), page.body["hasMore"].get<bool>());
        cursor = page.body["cursor"].get<std::int64_t>();
        if (!page.body["hasMore"].get<bool>())
            break;
    }
    EXPECT_EQ(pages, (std::vector<std::pair<std::size_t, bool>>{{500, true}, {500, true}, {200, false}}));
    EXPECT_EQ(seen.size(), 1200u);
    EXPECT_EQ(cursor, 1200);
}

TEST_P(FeedTest, TwoAccountsMayUseTheSameItemId) {
    TestAccount bob = registerAccount(*client, "bob@example.com");
    expectOutcome(push({item("shared-id", "0005", "YWxpY2U=")}), 1, 0, 1, "alice");
    // Bob's lesser clock text is not compared with Alice's item.
    expectOutcome(push({item("shared-id", "0001", "Ym9i")}, bob), 1, 0, 1, "bob");
    expectOutcome(push({item("shared-id", "0002", "Ym9iMg==")}, bob), 1, 0, 2, "bob again");

    const Answer alicePage = pull(0);
    ASSERT_EQ(alicePage.body["items"].size(), 1u);
    EXPECT_EQ(alicePage.body["items"][0]["cipher"], "YWxpY2U=");
    EXPECT_EQ(alicePage.body["cursor"], 1);
    const Answer bobPage = pull(0, bob);
    ASSERT_EQ(bobPage.body["items"].size(), 1u);
    EXPECT_EQ(bobPage.body["items"][0]["cipher"], "Ym9iMg==");
    EXPECT_EQ(bobPage.body["cursor"], 2);
}

// Pushes from several devices race a device that keeps pulling. Whatever the
// interleaving, the puller must end up with the final version of every item and
// never see positions go backwards: a position handed out before an earlier one is
// committed would make it skip that change for good.
TEST_P(FeedTest, APullRacingPushesMissesNothing) {
    constexpr int kPushers = 3;
    constexpr int kBatches = 25;
    constexpr int kBatchSize = 8;
    std::atomic<int> pushersDone{0};
    std::vector<std::thread> pushers;
    std::atomic<int> pushFailures{0};
    for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            httplib::Client own = server->client();
            for (int b = 0; b < kBatches; ++b) {
                std::vector<Json> items;
                for (int i = 0; i < kBatchSize; ++i) {
                    // Each pusher rewrites a small set of its own ids with rising clock texts.
                    char id[32];
                    std::snprintf(id, sizeof id, "p%d-%d", p, (b * kBatchSize + i) % 20);
                    char hlc[32];
                    std::snprintf(hlc, sizeof hlc, "%06d", b * kBatchSize + i);
                    items.push_back(item(id, hlc, base64Encode(std::string(id) + hlc)));
                }
                if (post(own, "/v1/sync/push", pushBody(items), alice.token).status != 200)
                    ++pushFailures;
            }
            ++pushersDone;
        });
    }

    std::map<std::string, std::string> seen; // id -> latest hlc the puller merged
    std::int64_t cursor = 0;
    std::int64_t lastPosition = 0;
    bool backwards = false;
    httplib::Client pullerClient = server->client();
    for (bool finalRound = false;;) {
        finalRound = pushersDone == kPushers;
        bool more = true;
        while (more) {
            const Answer page =
                get(pullerClient, "/v1/sync/pull?since=" + std::to_string(cursor), alice.token);
            ASSERT_EQ(page.status, 200) << page.raw;
            for (const Json& i : page.body["items"]) {
                const std::string id = i["id"].get<std::string>();
                const std::string hlc = i["hlc"].get<std::string>();
                if (!seen.count(id) || hlc > seen[id])
                    seen[id] = hlc;
            }
            const std::int64_t next = page.body["cursor"].get<std::int64_t>();
            backwards = backwards || next < lastPosition;
            lastPosition = std::max(lastPosition, next);
            cursor = next;
            more = page.body["hasMore"].get<bool>();
        }
        if (finalRound)
            break;
    }
    for (auto& t : pushers)
        t.join();
    EXPECT_EQ(pushFailures, 0);
    EXPECT_FALSE(backwards);

    // The puller's merged state equals the server's final state.
    std::map<std::string, std::string> finalState;
    std::int64_t from = 0;
    for (bool more = true; more;) {
        const Answer page = pull(from);
        for (const Json& i : page.body["items"])
            finalState[i["id"].get<std::string>()] = i["hlc"].get<std::string>();
        from = page.body["cursor"].get<std::int64_t>();
        more = page.body["hasMore"].get<bool>();
    }
    EXPECT_EQ(finalState.size(), static_cast<std::size_t>(kPushers * 20));
    EXPECT_EQ(seen, finalState);
    EXPECT_EQ(cursor, kPushers * kBatches * kBatchSize) << "every change got the next position";
}

INSTANTIATE_TEST_SUITE_P(Engines, FeedTest, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

} // namespace
} // namespace velmor::server::test
