// Several velmor-server processes on one database: attempt limits that hold across
// them, also under parallel attempts and on SQLite; and on PostgreSQL, revocations
// every process sees, the feed read through one process while another writes,
// simultaneous first starts, and acknowledged pushes that survive processes killed
// at random moments.

#include "server/crypto_util.h"
#include "server/text_util.h"
#include "server_harness.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace velmor::server::test {
namespace {

constexpr int kProcesses = 3;

// A storage that passes everything through but can stop hearing of token changes
// made elsewhere, as a process does between another process's commit and the
// arrival of its notification.
class DeafStorage final : public Storage {
public:
    explicit DeafStorage(std::unique_ptr<Storage> inner) : _inner(std::move(inner)) {}

    // Waits until the watch is in place, so the process keeps token checks in memory.
    bool waitUntilListening() {
        std::unique_lock lock(_mutex);
        return _heard.wait_for(lock, std::chrono::seconds(30), [&] { return _listening; });
    }
    void stopHearing() { _deaf = true; }

    bool watchTokenChanges(std::function<void(bool)> changed) override {
        if (!changed)
            return _inner->watchTokenChanges({});
        return _inner->watchTokenChanges([this, changed = std::move(changed)](bool reliable) {
            if (_deaf)
                return;
            changed(reliable);
            {
                std::lock_guard lock(_mutex);
                _listening = reliable;
            }
            _heard.notify_all();
        });
    }

    std::string engine() const override { return _inner->engine(); }
    void ping() override { _inner->ping(); }
    std::string serverSecret() const override { return _inner->serverSecret(); }
    bool createAccount(const NewAccount& a, const DeviceInfo& d, const std::string& t, std::int64_t now) override {
        return _inner->createAccount(a, d, t, now);
    }
    std::optional<AccountRecord> findAccountByEmail(const std::string& email) override {
        return _inner->findAccountByEmail(email);
    }
    SignInOutcome signIn(const std::string& a, const DeviceInfo& d, const std::string& t, std::int64_t now) override {
        return _inner->signIn(a, d, t, now);
    }
    std::optional<TokenRecord> findToken(const std::string& t) override { return _inner->findToken(t); }
    void touchToken(const std::string& t, std::int64_t now) override { _inner->touchToken(t, now); }
    void deleteToken(const std::string& t) override { _inner->deleteToken(t); }
    std::int64_t deleteIdleTokens(std::int64_t cutoff) override { return _inner->deleteIdleTokens(cutoff); }
    std::optional<std::int64_t> feedHead(const std::string& t) override { return _inner->feedHead(t); }
    std::optional<FeedPage> itemsAfter(const std::string& a, const std::string& t, std::int64_t since,
                                       int limit) override {
        return _inner->itemsAfter(a, t, since, limit);
    }
    std::optional<PushOutcome> push(const std::string& a, const std::string& t, const std::vector<Item>& items) override {
        return _inner->push(a, t, items);
    }
    std::vector<AccountSummary> listAccounts() override { return _inner->listAccounts(); }
    std::vector<DeviceRecord> listDevices(const std::string& a) override { return _inner->listDevices(a); }
    bool revokeDevice(const std::string& a, const std::string& d, std::int64_t now) override {
        return _inner->revokeDevice(a, d, now);
    }
    bool deleteAccount(const std::string& a) override { return _inner->deleteAccount(a); }
    std::unique_ptr<AttemptLimiter> sharedLimiter() override { return _inner->sharedLimiter(); }

private:
    std::unique_ptr<Storage> _inner;
    std::atomic<bool> _deaf{false};
    std::mutex _mutex;
    std::condition_variable _heard;
    bool _listening = false;
};

// Three velmor-server processes sharing one fresh PostgreSQL schema.
class ClusterTest : public testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<TestDatabase>(Engine::Postgres);
        VELMOR_REQUIRE_ENGINE(*db);
        for (int i = 0; i < kProcesses; ++i)
            ASSERT_TRUE(start(i)) << processes[i]->output();
    }

    bool start(int i) {
        processes[i] = std::make_unique<ServerProcess>();
        return processes[i]->start({"--port", "0", "--database", db->location()}, work.path());
    }

    httplib::Client client(int i) const {
        httplib::Client c("127.0.0.1", processes[i]->port());
        c.set_read_timeout(15, 0);
        return c;
    }

    RunResult admin(std::vector<std::string> args) const {
        args.insert(args.begin(), "admin");
        args.push_back("--database");
        args.push_back(db->location());
        return runServerBinary(args);
    }

    std::unique_ptr<TestDatabase> db;
    TempDir work;
    std::array<std::unique_ptr<ServerProcess>, kProcesses> processes;
};

TEST_F(ClusterTest, FailedSignInLimitsHoldAcrossProcesses) {
    struct Case {
        const char* what;
        bool oneEmail; // else a new email each time, so only the address limit applies
        int limit;
    };
    const Case cases[] = {{"per email", true, 10}, {"per address", false, 30}};
    int attempt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {
            // A fresh database: the earlier case used up part of the address's allowance.
            processes = {};
            db = std::make_unique<TestDatabase>(Engine::Postgres);
            for (int i = 0; i < kProcesses; ++i)
                ASSERT_TRUE(start(i)) << processes[i]->output();
        }
        httplib::Client first = client(0);
        TestAccount alice = registerAccount(first, std::string("alice-") + (c.oneEmail ? "e" : "a") +
                                                       "@example.com");
        auto attemptOn = [&](int process, int n) {
            TestAccount who = alice;
            if (!c.oneEmail)
                who.email = "nobody" + std::to_string(n) + "@example.com";
            who.authKey = randomAuthKey();
            httplib::Client target = client(process);
            return post(target, "/v1/auth/login", loginBody(who, who.deviceId));
        };
        // Round robin: each process sees only a third of the failures.
        for (int n = 0; n < c.limit; ++n) {
            const Answer a = attemptOn(attempt++ % kProcesses, n);
            ASSERT_EQ(a.status, 401) << "attempt " << n + 1 << ": " << a.raw;
            EXPECT_EQ(a.error(), "invalid_credentials");
        }
        for (int process = 0; process < kProcesses; ++process) {
            const Answer a = attemptOn(process, c.limit + process);
            EXPECT_EQ(a.status, 429) << "process " << process << ": " << a.raw;
            EXPECT_EQ(a.error(), "rate_limited");
        }
    }
}

// Wrong sign-ins for one email, all at once, spread over three processes on one
// database: the allowance is counted and recorded in one step, so exactly ten are
// told the key is wrong and every other is rate limited, however they race.
class ParallelSignInTest : public testing::TestWithParam<Engine> {};

TEST_P(ParallelSignInTest, ExactlyTheAllowanceIsRefusedAsWrongAcrossProcesses) {
    constexpr int kAttempts = 200;
    constexpr int kClients = 48; // the three processes' request threads, all busy
    TestDatabase db(GetParam());
    VELMOR_REQUIRE_ENGINE(db);
    TempDir work;
    std::array<ServerProcess, kProcesses> processes;
    for (auto& process : processes)
        ASSERT_TRUE(process.start({"--port", "0", "--database", db.location()}, work.path()))
            << process.output();
    TestAccount alice;
    {
        httplib::Client first("127.0.0.1", processes[0].port());
        alice = registerAccount(first, "alice@example.com");
    }
    TestAccount wrong = alice;
    wrong.authKey = randomAuthKey();
    const std::string body = loginBody(wrong, wrong.deviceId).dump();

    std::atomic<int> next{0};
    std::mutex mutex;
    std::map<int, int> statuses;
    std::vector<std::thread> clients;
    std::atomic<int> ready{0};
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            std::vector<std::unique_ptr<httplib::Client>> connections;
            for (const auto& process : processes) {
                connections.push_back(std::make_unique<httplib::Client>("127.0.0.1", process.port()));
                connections.back()->set_read_timeout(30, 0);
            }
            ++ready;
            while (ready < kClients)
                std::this_thread::yield();
            for (int n; (n = next++) < kAttempts;) {
                const auto res =
                    connections[(n + t) % kProcesses]->Post("/v1/auth/login", body, "application/json");
                std::lock_guard lock(mutex);
                ++statuses[res ? res->status : 0];
            }
        });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{401, 10}, {429, kAttempts - 10}}));

    // The right key waits too, on every process.
    for (const auto& process : processes) {
        httplib::Client c("127.0.0.1", process.port());
        EXPECT_EQ(post(c, "/v1/auth/login", loginBody(alice, alice.deviceId)).error(), "rate_limited");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ParallelSignInTest, testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

TEST_F(ClusterTest, RevocationsRefuseTheNextRequestOnEveryProcess) {
    httplib::Client first = client(0);
    TestAccount alice = registerAccount(first, "alice@example.com");
    auto pullStatus = [&](int process, const std::string& token) {
        httplib::Client c = client(process);
        return get(c, "/v1/sync/pull?since=0", token).status;
    };

    struct Case {
        const char* what;
        std::function<RunResult(const std::string& deviceId)> revoke;
    };
    const Case cases[] = {
        {"revoke-device",
         [&](const std::string& deviceId) {
             return admin({"revoke-device", "--email", "alice@example.com", "--device", deviceId});
         }},
        {"delete-account", [&](const std::string&) { return admin({"delete-account", "--email", "alice@example.com"}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string deviceId = newUuid();
        httplib::Client second = client(1);
        const Answer login = post(second, "/v1/auth/login", loginBody(alice, deviceId));
        ASSERT_EQ(login.status, 200) << login.raw;
        const std::string token = login.body["token"].get<std::string>();
        // Every process has checked the token, twice: the second check may be answered
        // from what the process keeps.
        for (int round = 0; round < 2; ++round)
            for (int process = 0; process < kProcesses; ++process)
                ASSERT_EQ(pullStatus(process, token), 200) << "process " << process;

        const RunResult done = c.revoke(deviceId);
        ASSERT_EQ(done.status, 0) << done.err;
        for (int process = 0; process < kProcesses; ++process)
            EXPECT_EQ(pullStatus(process, token), 401) << "process " << process;
    }
}

// The notification of a change may arrive after the next request: a process that has
// not heard of it yet must still refuse, for every kind of authenticated request, and
// answer exactly what a process that has heard answers.
TEST_F(ClusterTest, AProcessThatHasNotHeardOfARevocationStillRefusesTheNextRequest) {
    auto deafStorage = std::make_unique<DeafStorage>(openStorage(StorageOptions{db->location(), 4, true}));
    DeafStorage& deaf = *deafStorage;
    LocalServer server(std::move(deafStorage));
    ASSERT_TRUE(deaf.waitUntilListening());
    deaf.stopHearing();
    httplib::Client deafClient = server.client();
    httplib::Client heard = client(1);

    struct Revocation {
        const char* what;
        std::function<void(const TestAccount&)> revoke;
    };
    const Revocation revocations[] = {
        {"revoke-device",
         [&](const TestAccount& who) {
             const RunResult r = admin({"revoke-device", "--email", who.email, "--device", who.deviceId});
             ASSERT_EQ(r.status, 0) << r.err;
         }},
        {"delete-account",
         [&](const TestAccount& who) {
             const RunResult r = admin({"delete-account", "--email", who.email});
             ASSERT_EQ(r.status, 0) << r.err;
         }},
        {"idle tokens swept",
         [&](const TestAccount&) {
             // A sweep by another process, with a cutoff that finds every token idle.
             auto other = openStorage(StorageOptions{db->location(), 1, true});
             ASSERT_GT(other->deleteIdleTokens(std::numeric_limits<std::int64_t>::max()), 0);
         }},
    };
    using Request = std::function<Answer(httplib::Client&, const std::string& token)>;
    struct Kind {
        const char* what;
        Request request;
    };
    const Kind kinds[] = {
        {"pull", [](httplib::Client& c, const std::string& t) { return get(c, "/v1/sync/pull?since=0", t); }},
        {"pull from a bad cursor",
         [](httplib::Client& c, const std::string& t) { return get(c, "/v1/sync/pull?since=-1", t); }},
        {"push",
         [](httplib::Client& c, const std::string& t) { return post(c, "/v1/sync/push", pushBody({item("x", "2")}), t); }},
        {"empty push", [](httplib::Client& c, const std::string& t) { return post(c, "/v1/sync/push", pushBody({}), t); }},
        {"malformed push",
         [](httplib::Client& c, const std::string& t) { return postText(c, "/v1/sync/push", "{\"items\": 7}", t); }},
    };

    int n = 0;
    for (const Revocation& revocation : revocations) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(revocation.what) + ", then " + kind.what);
            const TestAccount who = registerAccount(deafClient, "user" + std::to_string(n++) + "@example.com");
            ASSERT_EQ(post(deafClient, "/v1/sync/push", pushBody({item("x", "1")}), who.token).status, 200);
            // The second check is answered from memory.
            for (int round = 0; round < 2; ++round)
                ASSERT_EQ(get(deafClient, "/v1/sync/pull?since=0", who.token).status, 200);

            revocation.revoke(who);
            const Answer refused = kind.request(deafClient, who.token);
            EXPECT_EQ(refused.status, 401) << refused.raw;
            EXPECT_EQ(refused.error(), "invalid_token");
            const Answer reference = kind.request(heard, who.token);
            EXPECT_EQ(refused.status, reference.status);
            EXPECT_EQ(refused.raw, reference.raw);
            EXPECT_EQ(get(deafClient, "/v1/sync/pull?since=0", who.token).status, 401) << "and stays refused";

            // Nothing was written: the item pushed before keeps its only version.
            for (const AccountSummary& account : server.storage().listAccounts()) {
                if (account.email == who.email) {
                    EXPECT_EQ(account.items, 1);
                }
            }
            if (std::string(revocation.what) != "delete-account") {
                TestAccount again = who;
                again.deviceId = newUuid();
                const Answer login = post(deafClient, "/v1/auth/login", loginBody(again, again.deviceId));
                ASSERT_EQ(login.status, 200) << login.raw;
                const Answer page = get(deafClient, "/v1/sync/pull?since=0", login.body["token"].get<std::string>());
                ASSERT_EQ(page.status, 200);
                ASSERT_EQ(page.body["items"].size(), 1u);
                EXPECT_EQ(page.body["items"][0]["hlc"], "1");
            }
        }
    }
}

TEST_F(ClusterTest, APullThroughOneProcessMissesNothingPushedThroughAnother) {
    httplib::Client writerClient = client(0);
    TestAccount alice = registerAccount(writerClient, "alice@example.com");
    constexpr int kBatches = 40;
    constexpr int kPerBatch = 5;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        httplib::Client c = client(0);
        for (int b = 0; b < kBatches; ++b) {
            std::vector<Json> items;
            for (int i = 0; i < kPerBatch; ++i)
                items.push_back(item("item-" + std::to_string(b) + "-" + std::to_string(i), "0001"));
            EXPECT_EQ(post(c, "/v1/sync/push", pushBody(items), alice.token).status, 200);
        }
        written = true;
    });

    httplib::Client reader = client(1);
    std::set<std::string> seen;
    std::int64_t cursor = 0;
    for (bool last = false; !last;) {
        last = written.load();
        for (bool more = true; more;) {
            const Answer page = get(reader, "/v1/sync/pull?since=" + std::to_string(cursor), alice.token);
            ASSERT_EQ(page.status, 200) << page.raw;
            for (const Json& i : page.body["items"]) {
                EXPECT_TRUE(seen.insert(i["id"].get<std::string>()).second) << "delivered once";
            }
            const std::int64_t next = page.body["cursor"].get<std::int64_t>();
            EXPECT_GE(next, cursor) << "the cursor never goes back";
            cursor = next;
            more = page.body["hasMore"].get<bool>();
        }
    }
    writer.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kBatches * kPerBatch));
    EXPECT_EQ(cursor, kBatches * kPerBatch);
}

TEST_F(ClusterTest, ThreeProcessesStartingTogetherMigrateAFreshDatabaseOnce) {
    // The fixture's processes used the schema already; these start on a new one.
    processes = {};
    db = std::make_unique<TestDatabase>(Engine::Postgres);
    std::array<bool, kProcesses> started{};
    std::vector<std::thread> starters;
    for (int i = 0; i < kProcesses; ++i)
        starters.emplace_back([&, i] { started[i] = start(i); });
    for (auto& t : starters)
        t.join();
    for (int i = 0; i < kProcesses; ++i)
        ASSERT_TRUE(started[i]) << processes[i]->output();

    httplib::Client first = client(0);
    TestAccount alice = registerAccount(first, "alice@example.com");
    ASSERT_EQ(post(first, "/v1/sync/push", pushBody({item("a", "0001")}), alice.token).status, 200);
    for (int i = 1; i < kProcesses; ++i) {
        httplib::Client other = client(i);
        const Answer login = post(other, "/v1/auth/login", loginBody(alice, newUuid()));
        ASSERT_EQ(login.status, 200) << login.raw;
        const Answer page = get(other, "/v1/sync/pull?since=0", login.body["token"].get<std::string>());
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.body["items"].size(), 1u);
    }
}

// Three devices of one account, each talking to its own process, edit at random and
// sync (push what they changed, pull from their cursor, keep the greater clock text of
// each item); halfway through one process is killed with SIGKILL and restarted. After
// a last round every device holds, for every item, the change with the greatest clock
// text, with its exact bytes.
TEST_F(ClusterTest, ThreeDevicesOnThreeProcessesConvergeThroughAKilledProcess) {
    httplib::Client first = client(0);
    TestAccount account = registerAccount(first, "alice@example.com");
    struct Version {
        std::string hlc;
        std::string cipher;
        bool operator==(const Version&) const = default;
    };
    struct Device {
        int process = 0;
        std::string token;
        std::map<std::string, Version> items;
        std::set<std::string> dirty;
        std::int64_t cursor = 0;
    };
    std::array<Device, kProcesses> devices;
    for (int i = 0; i < kProcesses; ++i) {
        httplib::Client c = client(i);
        const Answer login = post(c, "/v1/auth/login", loginBody(account, newUuid()));
        ASSERT_EQ(login.status, 200) << login.raw;
        devices[i].process = i;
        devices[i].token = login.body["token"].get<std::string>();
    }

    std::mt19937 random(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    std::map<std::string, Version> winners;
    int counter = 0;
    auto keep = [](std::map<std::string, Version>& into, const std::string& id, const Version& v) {
        auto found = into.find(id);
        if (found == into.end() || compareUtf16(v.hlc, found->second.hlc) > 0) {
            into[id] = v;
            return true;
        }
        return false;
    };
    // A sync run; false when the device's process could not be reached (the changes
    // stay pending).
    auto sync = [&](Device& d) {
        httplib::Client c = client(d.process);
        c.set_connection_timeout(2, 0);
        std::vector<Json> changes;
        for (const std::string& id : d.dirty)
            changes.push_back(item(id, d.items[id].hlc, d.items[id].cipher));
        if (!changes.empty()) {
            const Answer pushed = post(c, "/v1/sync/push", pushBody(changes), d.token);
            if (pushed.status != 200)
                return false;
            d.dirty.clear();
        }
        for (bool more = true; more;) {
            const Answer page = get(c, "/v1/sync/pull?since=" + std::to_string(d.cursor), d.token);
            if (page.status != 200)
                return false;
            for (const Json& i : page.body["items"])
                keep(d.items, i["id"].get<std::string>(),
                     Version{i["hlc"].get<std::string>(), i["cipher"].get<std::string>()});
            d.cursor = page.body["cursor"].get<std::int64_t>();
            more = page.body["hasMore"].get<bool>();
        }
        return true;
    };

    constexpr int kSteps = 90;
    for (int step = 0; step < kSteps; ++step) {
        if (step == kSteps / 2) {
            const int victim = pick(kProcesses);
            processes[victim]->signal(SIGKILL);
            ASSERT_GE(processes[victim]->wait(10), 0);
            EXPECT_FALSE(sync(devices[victim])) << "its process is down";
            ASSERT_TRUE(start(victim)) << processes[victim]->output();
        }
        Device& d = devices[pick(kProcesses)];
        if (pick(3) == 0) {
            sync(d);
            continue;
        }
        // A new item, or a new version of one the device holds; the clock text puts
        // the step first, so later edits win, with the device to break ties.
        std::string id = "item-" + std::to_string(counter++);
        if (!d.items.empty() && pick(2) == 0)
            id = std::next(d.items.begin(), pick(static_cast<int>(d.items.size())))->first;
        char hlc[32];
        std::snprintf(hlc, sizeof hlc, "%06d:%d", step, d.process);
        const Version v{hlc, base64Encode(randomBytes(24))};
        keep(d.items, id, v);
        d.dirty.insert(id);
        keep(winners, id, v);
    }
    for (int round = 0; round < 2; ++round)
        for (Device& d : devices)
            ASSERT_TRUE(sync(d));
    for (const Device& d : devices) {
        SCOPED_TRACE("device on process " + std::to_string(d.process));
        EXPECT_EQ(d.items, winners);
    }
}

// Writers push through whichever process is up while processes are killed with
// SIGKILL and restarted at random moments. Every push that was answered 200 must be
// in the feed afterwards with its exact bytes; unanswered ones may or may not be.
TEST_F(ClusterTest, AcknowledgedPushesSurviveProcessesKilledAtRandom) {
    httplib::Client first = client(0);
    TestAccount alice = registerAccount(first, "alice@example.com");

    std::mutex portsMutex;
    std::array<int, kProcesses> ports{};
    for (int i = 0; i < kProcesses; ++i)
        ports[i] = processes[i]->port();
    auto portOf = [&](int i) {
        std::lock_guard lock(portsMutex);
        return ports[i];
    };

    constexpr int kWriters = 3;
    constexpr int kPushesPerWriter = 60;
    std::mutex ackedMutex;
    std::map<std::string, std::string> acked; // id -> cipher
    std::atomic<int> writersLeft{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int n = 0; n < kPushesPerWriter; ++n) {
                std::vector<Json> items;
                std::map<std::string, std::string> sent;
                for (int i = 0; i < 3; ++i) {
                    const std::string id = "w" + std::to_string(w) + "-" + std::to_string(n) + "-" + std::to_string(i);
                    const std::string cipher = base64Encode(randomBytes(48 + 16 * i));
                    items.push_back(item(id, "0001", cipher));
                    sent[id] = cipher;
                }
                httplib::Client c("127.0.0.1", portOf((w + n) % kProcesses));
                c.set_connection_timeout(2, 0);
                c.set_read_timeout(5, 0);
                if (post(c, "/v1/sync/push", pushBody(items), alice.token).status == 200) {
                    std::lock_guard lock(ackedMutex);
                    acked.insert(sent.begin(), sent.end());
                }
            }
            --writersLeft;
        });
    }

    std::mt19937 random(std::random_device{}());
    int kills = 0;
    while (writersLeft > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(random)));
        const int victim = std::uniform_int_distribution<int>(0, kProcesses - 1)(random);
        processes[victim]->signal(SIGKILL);
        EXPECT_GE(processes[victim]->wait(10), 0);
        ++kills;
        ASSERT_TRUE(start(victim)) << processes[victim]->output();
        std::lock_guard lock(portsMutex);
        ports[victim] = processes[victim]->port();
    }
    for (auto& t : writers)
        t.join();
    EXPECT_GT(kills, 0);
    EXPECT_FALSE(acked.empty());

    httplib::Client reader = client(0);
    std::map<std::string, std::string> stored;
    std::int64_t cursor = 0;
    for (bool more = true; more;) {
        const Answer page = get(reader, "/v1/sync/pull?since=" + std::to_string(cursor), alice.token);
        ASSERT_EQ(page.status, 200) << page.raw;
        for (const Json& i : page.body["items"])
            stored[i["id"].get<std::string>()] = i["cipher"].get<std::string>();
        cursor = page.body["cursor"].get<std::int64_t>();
        more = page.body["hasMore"].get<bool>();
    }
    for (const auto& [id, cipher] : acked) {
        const auto found = stored.find(id);
        ASSERT_NE(found, stored.end()) << id << " was acknowledged but is missing";
        EXPECT_EQ(found->second, cipher) << id;
    }
}

// Waits (up to 15 s) until `condition`, an SQL boolean, holds on `url`.
bool waitForSql(const std::string& url, const std::string& condition) {
    const std::string check = "DO $$ BEGIN IF NOT (" + condition + ") THEN RAISE EXCEPTION 'not yet'; END IF; END $$";
    for (int i = 0; i < 300; ++i) {
        std::string error;
        if (pgExec(url, check, error))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Revocations announced while a process's watch was down are missed; so whatever the
// process kept in memory goes when the watch is lost, and requests are checked in the
// database until it is back.
TEST(TokenWatch, ALostWatchForgetsEveryTokenCheckItKept) {
    TestDatabase db(Engine::Postgres);
    VELMOR_REQUIRE_ENGINE(db);
    LocalServer server(db.location());
    httplib::Client c = server.client();
    TestAccount alice = registerAccount(c, "alice@example.com");
    const std::string watch = "velmor-server " + std::to_string(::getpid()) + " token watch";
    const std::string listening = "EXISTS (SELECT 1 FROM pg_stat_activity WHERE application_name = '" + watch +
                                  "' AND query LIKE 'LISTEN%'";
    ASSERT_TRUE(waitForSql(db.location(), listening + ")"));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(get(c, "/v1/sync/pull?since=0", alice.token).status, 200);

    std::string error;
    ASSERT_TRUE(pgExec(db.location(),
                       "CREATE TABLE cut AS SELECT clock_timestamp() AS at; "
                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                           watch + "'",
                       error))
        << error;
    // Revoked behind the servers' backs: nothing is announced.
    ASSERT_TRUE(pgExec(db.location(),
                       "UPDATE devices SET revoked_at = 1; DELETE FROM tokens WHERE token_hash = '" +
                           toHex(sha256(alice.token)) + "'",
                       error))
        << error;
    ASSERT_TRUE(waitForSql(db.location(), listening + " AND backend_start > (SELECT at FROM cut))"));
    EXPECT_EQ(get(c, "/v1/sync/pull?since=0", alice.token).status, 401);
}

} // namespace
} // namespace velmor::server::test
