// Devices that sign in to one account on a real velmor-server (loopback, temporary
// SQLite database) and keep their vaults in step: edits and deletions cross over,
// an edit made while its push is in flight stays pending, and three devices that edit
// at random through failing connections and a server restart end up identical; the
// same when each device talks to its own server process on one PostgreSQL database
// and one process is killed and restarted halfway.
#include "print_qt.h"
#include "server_behind_proxy.h"
#include "test_device.h"

#ifdef VELMOR_TEST_POSTGRES
#include "support/postgres_schema.h"
#endif

#include <QUuid>
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace velmor;
using namespace velmor::test;

namespace {

std::map<QString, Json> hostsById(AppController& c) {
    std::map<QString, Json> out;
    for (const Host& h : c.hosts())
        out[h.id] = h.toJson();
    return out;
}

std::map<QString, Json> identitiesById(AppController& c) {
    std::map<QString, Json> out;
    for (const Identity& i : c.identities())
        out[i.id] = i.toJson();
    return out;
}

using SyncIntegration = ServerBehindProxy;

} // namespace

TEST_F(SyncIntegration, TwoDevicesConverge) {
    TestDevice a(proxy->baseUrl());
    a.create(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(a.c().isUnlocked()) << a.c().error().value_or(QString()).toStdString();
    const Host web = awaitTask(a.c().saveHost(newHost(QStringLiteral("web"))));
    const Identity key = awaitTask(a.c().saveIdentity(newIdentity(QStringLiteral("deploy"))));
    a.sync();
    EXPECT_FALSE(a.c().syncError().has_value());

    // Device B signs in with its own folder and receives A's vault at once.
    TestDevice b(proxy->baseUrl());
    b.unlock(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(b.c().isUnlocked()) << b.c().error().value_or(QString()).toStdString();
    EXPECT_EQ(hostsById(b.c()), hostsById(a.c()));
    EXPECT_EQ(identitiesById(b.c()), identitiesById(a.c()));

    // Both edit; each change crosses over.
    Host renamed = web;
    renamed.label = QStringLiteral("web-1");
    awaitTask(b.c().saveHost(renamed));
    awaitTask(a.c().saveHost(newHost(QStringLiteral("db"))));
    b.sync();
    a.sync();
    b.sync();
    EXPECT_EQ(hostsById(a.c()), hostsById(b.c()));
    EXPECT_EQ(identitiesById(a.c()), identitiesById(b.c()));
    ASSERT_EQ(a.c().hosts().size(), 2);
    EXPECT_EQ(a.c().hosts()[1].label, "web-1");

    // A deletion reaches the other device and stays there as a tombstone.
    awaitTask(a.c().deleteIdentity(key.id));
    a.sync();
    b.sync();
    EXPECT_TRUE(b.c().identities().isEmpty());
    EXPECT_TRUE(b.item(key.id).deleted);
    EXPECT_FALSE(b.item(key.id).dirty);
    EXPECT_EQ(a.store().dirtyItems().size(), 0);
    EXPECT_EQ(b.store().dirtyItems().size(), 0);
}

// The item is saved again while its push is on the way: the acknowledgement must not
// clear the newer change, which goes out with the next run.
TEST_F(SyncIntegration, EditDuringPushStaysDirty) {
    TestDevice a(proxy->baseUrl());
    a.create(QStringLiteral("ann@example.test"));
    Host host = awaitTask(a.c().saveHost(newHost(QStringLiteral("web"))));

    proxy->setPolicy([](const HttpProxy::Request& r) {
        return r.path == "/v1/sync/push" ? HttpProxy::Action::Hold : HttpProxy::Action::Forward;
    });
    QCoro::Task<void> run = a.c().syncNow();
    ASSERT_TRUE(waitUntil([&] { return proxy->heldCount() == 1; }));
    const QString pushedHlc = a.item(host.id).hlc;
    host.label = QStringLiteral("web (edited during the push)");
    awaitTask(a.c().saveHost(host));
    const QString newerHlc = a.item(host.id).hlc;
    EXPECT_GT(newerHlc, pushedHlc);
    proxy->setPolicy({});
    proxy->releaseHeld();
    awaitTask(std::move(run));
    EXPECT_FALSE(a.c().syncError().has_value());

    EXPECT_TRUE(a.item(host.id).dirty);
    EXPECT_EQ(a.item(host.id).hlc, newerHlc);

    proxy->clearRequests();
    a.sync();
    EXPECT_EQ(proxy->count("/v1/sync/push"), 1);
    EXPECT_FALSE(a.item(host.id).dirty);

    TestDevice b(proxy->baseUrl());
    b.unlock(QStringLiteral("ann@example.test"));
    ASSERT_EQ(b.c().hosts().size(), 1);
    EXPECT_EQ(b.c().hosts()[0].label, "web (edited during the push)");
}

// ---- Convergence -------------------------------------------------------------------

namespace {

// The change with the greatest clock text of each item, as every device must end up
// holding it: the content, or none for a deletion.
struct Expected {
    QString hlc;
    VaultKind kind = VaultKind::Host;
    std::optional<Json> content;
};

// Vault operations that also return the clock text they stored, read before the
// event loop runs again: a sync run in flight could otherwise merge a newer copy of
// the item in between.
QCoro::Task<QString> saveStamped(TestDevice& d, Host host, Host* stored) {
    *stored = co_await d.c().saveHost(std::move(host));
    co_return d.item(stored->id).hlc;
}

QCoro::Task<QString> saveStamped(TestDevice& d, Identity identity, Identity* stored) {
    *stored = co_await d.c().saveIdentity(std::move(identity));
    co_return d.item(stored->id).hlc;
}

QCoro::Task<QString> deleteStamped(TestDevice& d, VaultKind kind, QString id) {
    if (kind == VaultKind::Host)
        co_await d.c().deleteHost(id);
    else
        co_await d.c().deleteIdentity(id);
    co_return d.item(id).hlc;
}

// Seeds to run: VELMOR_SYNC_SEEDS=N runs seeds 1..N (the long mode); the suite runs
// seed 1. VELMOR_SYNC_STEPS sets the steps per seed.
int envInt(const char* name, int fallback) {
    const QString value = env(name);
    bool ok = false;
    const int n = value.toInt(&ok);
    return ok && n > 0 ? n : fallback;
}

// The servers of a convergence run: device i talks to proxies[i % n], which stands in
// front of servers[i % n]. With one server the three devices share it and it is
// stopped gracefully halfway; with one process per device (on one database) the
// process of one device is killed with SIGKILL halfway, while that device is syncing.
struct Fleet {
    std::vector<ServerFixture*> servers;
    std::vector<HttpProxy*> proxies;
};

void runConvergence(const Fleet& fleet, unsigned seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto chance = [&](double p) {
        return std::uniform_real_distribution<double>(0, 1)(random) < p;
    };
    const auto pick = [&](int n) {
        return std::uniform_int_distribution<int>(0, n - 1)(random);
    };

    const QString email = QStringLiteral("seed%1@example.test").arg(seed);
    const std::size_t endpoints = fleet.proxies.size();
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (std::size_t i = 0; i < 3; ++i)
        devices.push_back(std::make_unique<TestDevice>(fleet.proxies[i % endpoints]->baseUrl()));
    devices[0]->create(email);
    devices[1]->unlock(email);
    devices[2]->unlock(email);
    for (auto& d : devices)
        ASSERT_TRUE(d->c().isUnlocked()) << d->c().error().value_or(QString()).toStdString();

    std::map<QString, Expected> expected;
    const auto record = [&](const QString& id, const QString& hlc, VaultKind kind,
                            std::optional<Json> content) {
        Expected& e = expected[id];
        if (e.hlc.isEmpty() || hlc > e.hlc)
            e = Expected{hlc, kind, std::move(content)};
    };

    // Failures injected into answers: dropped after the server acted, cut halfway.
    int injected = 0;
    int failedRuns = 0;
    for (HttpProxy* proxy : fleet.proxies) {
        proxy->setPolicy([&](const HttpProxy::Request& r) {
            if (!r.path.startsWith("/v1/sync/"))
                return HttpProxy::Action::Forward;
            if (chance(0.15)) {
                ++injected;
                return HttpProxy::Action::Drop;
            }
            if (chance(0.10)) {
                ++injected;
                return HttpProxy::Action::Cut;
            }
            return HttpProxy::Action::Forward;
        });
        // Answers take a little while, as over a real network.
        proxy->setLatency([&] { return pick(20); });
    }

    int labelCounter = 0;
    // One random edit, recorded with the clock text it was stored under.
    const auto edit = [&](TestDevice& d) {
        AppController& c = d.c();
        const int what = pick(7);
        const QString label = QStringLiteral("item %1").arg(++labelCounter);
        if (what < 3 || c.hosts().isEmpty()) {
            Host stored;
            const QString hlc = awaitTask(saveStamped(d, newHost(label), &stored));
            record(stored.id, hlc, VaultKind::Host, stored.toJson());
        } else if (what < 5) {
            Host h = c.hosts()[pick(int(c.hosts().size()))];
            h.label = label;
            h.port = 1000 + labelCounter;
            Host stored;
            const QString hlc = awaitTask(saveStamped(d, h, &stored));
            record(stored.id, hlc, VaultKind::Host, stored.toJson());
        } else if (what < 6) {
            const QString id = c.hosts()[pick(int(c.hosts().size()))].id;
            record(id, awaitTask(deleteStamped(d, VaultKind::Host, id)), VaultKind::Host, std::nullopt);
        } else if (c.identities().isEmpty() || chance(0.5)) {
            Identity stored;
            const QString hlc = awaitTask(saveStamped(d, newIdentity(label), &stored));
            record(stored.id, hlc, VaultKind::Identity, stored.toJson());
        } else {
            const QString id = c.identities()[pick(int(c.identities().size()))].id;
            record(id, awaitTask(deleteStamped(d, VaultKind::Identity, id)), VaultKind::Identity,
                   std::nullopt);
        }
    };
    const int restartAt = steps / 2;
    for (int step = 0; step < steps; ++step) {
        if (step == restartAt) {
            for (auto& dev : devices)
                ASSERT_TRUE(dev->settle());
            const int down = pick(3);
            ServerFixture& server = *fleet.servers[std::size_t(down) % endpoints];
            if (endpoints == 1) {
                server.stop();
            } else {
                // The device's process dies at a random moment of a run that has
                // something to push.
                TestDevice& victim = *devices[std::size_t(down)];
                edit(victim);
                victim.c().syncNow(true);
                spin(pick(40));
                server.kill();
                ASSERT_TRUE(victim.settle());
            }
            // A sync attempt while the server is down, then a restart on the same
            // database.
            TestDevice& offline = *devices[std::size_t(down)];
            offline.sync();
            EXPECT_EQ(offline.c().syncError(),
                      QStringLiteral("Network error. Check your connection and try again."));
            failedRuns += offline.c().syncError().has_value() ? 1 : 0;
            ASSERT_TRUE(server.restart()) << server.log().toStdString();
        }
        TestDevice& d = *devices[pick(3)];
        const int what = pick(10);
        if (what < 7) {
            edit(d);
        } else if (what < 8) {
            // A run in the background and edits on the same device while its requests
            // are on their way (before the acknowledgement, between pages).
            d.c().syncNow(true);
            for (int n = pick(3); n >= 0; --n) {
                spin(pick(25));
                edit(d);
            }
        } else {
            const bool idle = !d.c().syncing();
            d.sync();
            if (idle)
                failedRuns += d.c().syncError().has_value() ? 1 : 0;
        }
    }
    for (auto& dev : devices)
        ASSERT_TRUE(dev->settle());
    // The run must have met the failures it is about.
    EXPECT_GT(injected, 0);
    std::printf("seed %u: %d answers dropped or cut, %d sync runs failed\n", seed, injected, failedRuns);

    // Quiet network: every device pushes, then every device pulls everything.
    for (HttpProxy* proxy : fleet.proxies) {
        proxy->setPolicy({});
        proxy->setLatency({});
    }
    for (int round = 0; round < 2; ++round)
        for (auto& d : devices) {
            d->sync();
            ASSERT_FALSE(d->c().syncError().has_value()) << d->c().syncError()->toStdString();
        }

    std::map<QString, Json> wantHosts;
    std::map<QString, Json> wantIdentities;
    for (const auto& [id, e] : expected) {
        if (!e.content)
            continue;
        (e.kind == VaultKind::Host ? wantHosts : wantIdentities)[id] = *e.content;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        EXPECT_EQ(hostsById(devices[i]->c()), wantHosts);
        EXPECT_EQ(identitiesById(devices[i]->c()), wantIdentities);
        EXPECT_TRUE(devices[i]->store().dirtyItems().isEmpty());
        // Every device holds the winning clock text of every item, tombstones included.
        for (const auto& [id, e] : expected)
            EXPECT_EQ(devices[i]->item(id).hlc, e.hlc) << id.toStdString();
    }
}

} // namespace

TEST_F(SyncIntegration, ThreeDevicesConvergeThroughFailures) {
    const int seeds = envInt("VELMOR_SYNC_SEEDS", 1);
    const int steps = envInt("VELMOR_SYNC_STEPS", 60);
    for (int seed = 1; seed <= seeds && !HasFatalFailure(); ++seed)
        runConvergence(Fleet{{&server}, {proxy.get()}}, unsigned(seed), steps);
}

#ifdef VELMOR_TEST_POSTGRES

namespace {

// Three velmor-server processes on one PostgreSQL database (a schema of the test's
// own), each behind a proxy of its own.
class SyncCluster : public ::testing::Test {
protected:
    void SetUp() override {
        VELMOR_REQUIRE_PEER(schema.available(), schema.unavailableReason().toStdString());
        for (std::size_t i = 0; i < servers.size(); ++i) {
            servers[i].setDatabase(schema.location());
            VELMOR_REQUIRE_PEER(servers[i].start(), servers[i].unavailableReason().toStdString());
            proxies[i] = std::make_unique<HttpProxy>(servers[i].port());
        }
    }

    PostgresSchema schema;
    std::array<ServerFixture, 3> servers;
    std::array<std::unique_ptr<HttpProxy>, 3> proxies;
};

} // namespace

TEST_F(SyncCluster, ThreeDevicesOnThreeProcessesConvergeThroughAKilledProcess) {
    Fleet fleet;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        fleet.servers.push_back(&servers[i]);
        fleet.proxies.push_back(proxies[i].get());
    }
    const int seeds = envInt("VELMOR_SYNC_SEEDS", 1);
    const int steps = envInt("VELMOR_SYNC_STEPS", 60);
    for (int seed = 1; seed <= seeds && !HasFatalFailure(); ++seed)
        runConvergence(fleet, unsigned(seed), steps);
}

#endif
