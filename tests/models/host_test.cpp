#include "common/errors.h"
#include "models/host.h"
#include "models/label_order.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

Host sampleHost() {
    Host h;
    h.id = "11111111-2222-4333-8444-555555555555";
    h.label = "web";
    h.address = "10.0.0.5";
    h.port = 2222;
    h.username = "deploy";
    h.identityId = "id-1";
    h.tags = {"prod", "eu"};
    h.alwaysConnected = true;
    h.createdAt = 1700000000000;
    h.updatedAt = 1700000000500;
    return h;
}

Json parse(const char* text) { return Json::parse(text); }

} // namespace

TEST(Host, ToJsonWritesEveryKeyInOrder) {
    Host h = sampleHost();
    h.identityId.reset();
    EXPECT_EQ(dumpCompact(h.toJson()),
              R"({"id":"11111111-2222-4333-8444-555555555555","label":"web","address":"10.0.0.5","port":2222,)"
              R"("username":"deploy","identityId":null,"tags":["prod","eu"],"alwaysConnected":true,)"
              R"("createdAt":1700000000000,"updatedAt":1700000000500})");
}

TEST(Host, RoundTripsThroughJson) {
    const Host h = sampleHost();
    EXPECT_EQ(Host::fromJson(h.toJson()), h);
    Host bare;
    bare.id = "x";
    EXPECT_EQ(Host::fromJson(bare.toJson()), bare);
}

TEST(Host, FromJsonAcceptanceTable) {
    struct Case {
        const char* json;
        bool readable;
        qint64 port;
        bool alwaysConnected;
        QStringList tags;
    };
    const Case cases[] = {
        {R"({"id":"a"})", true, 22, false, {}},
        {R"({"id":"a","port":2222.9})", true, 2222, false, {}},
        {R"({"id":"a","port":"22"})", false, 0, false, {}},
        {R"({"id":"a","alwaysConnected":"true"})", true, 22, false, {}},
        {R"({"id":"a","alwaysConnected":1})", true, 22, false, {}},
        {R"({"id":"a","alwaysConnected":true})", true, 22, true, {}},
        {R"({"id":"a","tags":[1,true,"x"]})", true, 22, false, {"1", "true", "x"}},
        {R"({"id":"a","tags":[5.0,2.5,1e300,-9223372036854775808.0]})", true, 22, false,
         {"5", "2.5", "1e+300", "-9223372036854775808"}},
        {R"({"id":"a","tags":null})", true, 22, false, {}},
        {R"({"id":"a","tags":"x"})", false, 0, false, {}},
        {R"({"label":"no id"})", false, 0, false, {}},
        {R"({"id":null})", false, 0, false, {}},
        {R"({"id":"a","label":5})", false, 0, false, {}},
        {R"({"id":"a","identityId":7})", false, 0, false, {}},
        {R"({"id":"a","createdAt":"1"})", false, 0, false, {}},
        {R"({"id":"a","unknown":{"deep":[1]}})", true, 22, false, {}},
        {R"([1,2])", false, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (!c.readable) {
            EXPECT_THROW(Host::fromJson(parse(c.json)), TypeError);
            continue;
        }
        const Host h = Host::fromJson(parse(c.json));
        EXPECT_EQ(h.port, c.port);
        EXPECT_EQ(h.alwaysConnected, c.alwaysConnected);
        EXPECT_EQ(h.tags, c.tags);
        EXPECT_EQ(h.label, QString());
        EXPECT_FALSE(h.identityId.has_value());
        EXPECT_EQ(h.createdAt, 0);
    }
}

TEST(Host, HugePortsAreClampedNotUndefined) {
    EXPECT_EQ(Host::fromJson(parse(R"({"id":"a","port":1e300})")).port, std::numeric_limits<qint64>::max());
    EXPECT_EQ(Host::fromJson(parse(R"({"id":"a","port":-1e300})")).port, std::numeric_limits<qint64>::min());
}

TEST(Host, EndpointLeavesNothingOut) {
    Host h = sampleHost();
    EXPECT_EQ(h.endpoint(), "deploy@10.0.0.5:2222");
    h.username.clear();
    EXPECT_EQ(h.endpoint(), "@10.0.0.5:2222");
}

TEST(Host, AvatarLetter) {
    struct Case {
        QString label, address, letter;
    };
    const Case cases[] = {
        {"  web  ", "x", "W"},
        {"", "10.0.0.5", "1"},
        {"   ", "db.example", "D"},
        {"", "", "?"},
        {QString::fromUtf8("\xF0\x9F\x9A\x80 rocket"), "", QString::fromUtf8("\xF0\x9F\x9A\x80")},
        {QString::fromUtf8("\xC3\xA9toile"), "", QString::fromUtf8("\xC3\x89")},
        {"istanbul", "", "I"}, // no Turkish dotted capital, whatever the locale
        {QString::fromUtf8("\xF0\x90\x90\xA8x"), "", QString::fromUtf8("\xF0\x90\x90\x80")}, // Deseret small -> capital
    };
    for (const Case& c : cases) {
        Host h;
        h.label = c.label;
        h.address = c.address;
        EXPECT_EQ(h.avatarLetter(), c.letter) << c.label.toStdString();
    }
}

TEST(Host, CopyWithReplacesOnlyGivenFields) {
    const Host h = sampleHost();
    const Host c = h.copyWith({.alwaysConnected = false});
    EXPECT_FALSE(c.alwaysConnected);
    EXPECT_EQ(c.createdAt, h.createdAt);
    EXPECT_EQ(c.updatedAt, h.updatedAt);
    EXPECT_EQ(c.copyWith({.alwaysConnected = true}), h);
    EXPECT_EQ(h.copyWith({.createdAt = 1, .updatedAt = 2}).updatedAt, 2);
}

// A record written by a newer version: its keys this version does not know come back
// unchanged, in their order, after this version's own keys — also after an edit.
TEST(Host, KeysOfNewerVersionsSurviveAnEdit) {
    const Json written = parse(
        R"({"id":"h","label":"db","future":{"a":[1,2]},"address":"10.0.0.7","port":22,"username":"u",)"
        R"("identityId":null,"tags":[],"alwaysConnected":false,"createdAt":1,"updatedAt":2,)"
        R"("forwards":[{"kind":"local","bindAddress":"","bindPort":5433,"targetHost":"db","targetPort":5432,"note":"x"}],)"
        R"("zeta":null})");
    Host h = Host::fromJson(written);
    ASSERT_EQ(h.forwards.size(), 1);
    EXPECT_EQ(h.forwards[0].targetPort, 5432);
    h.label = "database";
    h = h.copyWith({.updatedAt = 3});
    EXPECT_EQ(dumpCompact(h.toJson()),
              R"({"id":"h","label":"database","address":"10.0.0.7","port":22,"username":"u",)"
              R"("identityId":null,"tags":[],"alwaysConnected":false,"createdAt":1,"updatedAt":3,)"
              R"("forwards":[{"kind":"local","bindAddress":"","bindPort":5433,"targetHost":"db","targetPort":5432,"note":"x"}],)"
              R"("future":{"a":[1,2]},"zeta":null})");
    EXPECT_EQ(Host::fromJson(h.toJson()), h);
}

// The newer settings never make a record unreadable, and what this version cannot
// read of them is written back exactly as read (so a newer client still finds it).
TEST(Host, UnreadableNewerSettingsAreKeptAsRead) {
    const char* const cases[] = {
        R"({"id":"h","forwards":[{"kind":"local","bindPort":1,"targetHost":"a","targetPort":2},{"kind":"x11"}]})",
        R"({"id":"h","forwards":{"kind":"local"}})",
        R"({"id":"h","forwards":[{"kind":"dynamic","bindPort":"1080"}]})",
        R"({"id":"h","jumpHostId":7})",
        R"({"id":"h","jumpHosts":"a"})",
        R"({"id":"h","jumpHosts":["a",7]})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const Host h = Host::fromJson(parse(text));
        EXPECT_TRUE(h.forwards.isEmpty());
        EXPECT_FALSE(h.jumpHostId.has_value());
        EXPECT_TRUE(h.jumpHostIds.isEmpty());
        const Json back = h.toJson();
        const Json original = parse(text);
        for (const char* key : {"forwards", "jumpHostId", "jumpHosts"})
            if (original.contains(key)) {
                EXPECT_EQ(back.at(key), original.at(key));
            }
    }
}

TEST(Host, NewerSettingsRoundTripAndStayOutOfPlainRecords) {
    Host h = sampleHost();
    EXPECT_EQ(dumpCompact(h.toJson()).find("forwards"), std::string::npos);
    PortForward local{ForwardKind::Local, "", 8080, "db.internal", 5432};
    PortForward remote{ForwardKind::Remote, "0.0.0.0", 9000, "localhost", 3000};
    PortForward dynamic{ForwardKind::Dynamic, "::1", 1080, "", 0};
    h.forwards = {local, remote, dynamic};
    h.jumpHostId = "bastion";
    h.agentForwarding = true;
    const Json j = h.toJson();
    EXPECT_EQ(dumpCompact(j.at("forwards")[2]), R"({"kind":"dynamic","bindAddress":"::1","bindPort":1080})");
    EXPECT_EQ(Host::fromJson(j), h);
    EXPECT_EQ(local.summary(), QString::fromUtf8("L 127.0.0.1:8080 \u2192 db.internal:5432"));
    EXPECT_EQ(remote.summary(), QString::fromUtf8("R 0.0.0.0:9000 \u2192 localhost:3000"));
    EXPECT_EQ(dynamic.summary(), "D [::1]:1080");

    // A list of hops goes with its last one as the jump host, which is what a version
    // without lists reads.
    h.jumpHostIds = {"edge", "bastion"};
    const Json listed = h.toJson();
    EXPECT_EQ(dumpCompact(listed.at("jumpHosts")), R"(["edge","bastion"])");
    EXPECT_EQ(listed.at("jumpHostId"), "bastion");
    EXPECT_EQ(Host::fromJson(listed), h);
}

TEST(Host, JumpChainsInPassingOrderWithLoopsAndLengthRefused) {
    const auto make = [](const char* id, std::optional<QString> jump) {
        Host h;
        h.id = id;
        h.jumpHostId = std::move(jump);
        return h;
    };
    // a <- b <- c <- d <- e <- f <- g: each names the one before it as its jump host.
    const QList<Host> line = {make("a", std::nullopt), make("b", "a"), make("c", "b"), make("d", "c"),
                              make("e", "d"),          make("f", "e"), make("g", "f")};
    struct Case {
        Host host;
        QStringList hops;
        bool refused;
    };
    const Case cases[] = {
        {make("x", std::nullopt), {}, false},
        {make("x", "a"), {"a"}, false},
        {make("x", "c"), {"a", "b", "c"}, false},
        {make("x", "e"), {"a", "b", "c", "d", "e"}, false},
        {make("x", "f"), {}, true},       // six jump hosts
        {make("a", "c"), {}, true},       // a would reach itself through c and b
        {make("x", "x"), {}, true},       // its own jump host
        {make("x", "missing"), {}, true}, // deleted meanwhile
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.id.toStdString() + " via " + c.host.jumpHostId.value_or("-").toStdString());
        const JumpChain chain = jumpChain(c.host, line);
        QStringList ids;
        for (const Host& h : chain.hops)
            ids << h.id;
        EXPECT_EQ(ids, c.hops);
        EXPECT_EQ(chain.problem.has_value(), c.refused);
    }
    EXPECT_EQ(*jumpChain(make("a", "c"), line).problem,
              "The jump hosts lead back to this host. Choose another jump host.");
    EXPECT_EQ(*jumpChain(make("x", "f"), line).problem, "A host can be reached through at most 5 jump hosts.");
}

// A list of hops (an imported "ProxyJump b,d"): the first is reached its own way, each
// later one straight through the one before, whatever jump host it has of its own. A
// list that no longer ends at the jump host (changed by an editor without lists) is
// not used.
TEST(Host, JumpListsReachTheirFirstHopItsOwnWayAndTheRestInOrder) {
    const auto make = [](const char* id, std::optional<QString> jump, QStringList list = {}) {
        Host h;
        h.id = id;
        h.jumpHostId = std::move(jump);
        h.jumpHostIds = std::move(list);
        return h;
    };
    // a <- b <- c <- d <- e <- f: each names the one before it as its jump host.
    const QList<Host> line = {make("a", std::nullopt), make("b", "a"), make("c", "b"),
                              make("d", "c"),          make("e", "d"), make("f", "e")};
    struct Case {
        const char* name;
        Host host;
        QStringList hops;
        bool refused;
    };
    const Case cases[] = {
        {"first hop direct", make("x", "c", {"a", "c"}), {"a", "c"}, false},
        {"first hop through its own", make("x", "d", {"b", "d"}), {"a", "b", "d"}, false},
        {"later hop's own jump host not taken", make("x", "d", {"a", "d"}), {"a", "d"}, false},
        {"stale list", make("x", "b", {"a", "c"}), {"a", "b"}, false},
        {"no jump host at all", make("x", std::nullopt, {"a", "c"}), {}, false},
        {"six in all", make("x", "f", {"b", "c", "d", "e", "f"}), {}, true},
        {"back to itself", make("x", "c", {"x", "c"}), {}, true},
        {"a hop deleted", make("x", "c", {"missing", "c"}), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JumpChain chain = jumpChain(c.host, line);
        QStringList ids;
        for (const Host& h : chain.hops)
            ids << h.id;
        EXPECT_EQ(ids, c.hops);
        EXPECT_EQ(chain.problem.has_value(), c.refused);
    }
    // A list holding one host twice leads back into itself.
    EXPECT_EQ(*jumpChain(make("x", "c", {"c", "a", "c"}), line).problem,
              "The jump hosts lead back to this host. Choose another jump host.");
}

TEST(LabelOrder, CaseInsensitiveThenCodeUnits) {
    struct Item {
        QString label;
    };
    QList<Item> items{{"beta"}, {"Alpha"}, {"alpha2"}, {"Gamma"}, {""}};
    sortByLabel(items);
    QStringList labels;
    for (const auto& i : items)
        labels << i.label;
    EXPECT_EQ(labels, (QStringList{"", "Alpha", "alpha2", "beta", "Gamma"}));
}
