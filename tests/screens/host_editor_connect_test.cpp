// The host editor over an unlocked vault, for what it saves beyond the first form:
// keys it does not show (a newer version's) survive an edit, the "Port forwarding"
// section validates and saves its cards, a jump host that would loop is refused before
// anything is saved, and a host's ordered list of jump hosts is shown and kept.
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/text_field.h"
#include "ui/screens/forwards_editor.h"
#include "ui/screens/host_editor_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;

namespace {

struct UnlockedEditor {
    explicit UnlockedEditor(QList<Host> hosts, std::optional<Host> edited) : vault(std::move(hosts)) {
        h.stack->setFirstScreen(new QLabel(QStringLiteral("vault")));
        screen = new HostEditorScreen(*h.scope, std::move(edited));
        h.stack->push(screen);
        h.show();
    }
    TextField* field(QWidget* in, const char* name) const {
        return in->findChild<TextField*>(QLatin1String(name));
    }
    void type(TextField* f, const QString& text) const {
        f->input()->clear();
        QTest::keyClicks(f->input(), text);
    }
    bool saved() {
        return test::waitUntil([&] { return h.stack->top() != screen; }, 5000);
    }
    std::optional<Host> stored(const QString& id) {
        for (const Host& host : h.controller().hosts())
            if (host.id == id)
                return host;
        return std::nullopt;
    }

    test::UnlockedVault vault;
    ScreenHarness& h = vault.h;
    QPointer<HostEditorScreen> screen;
};

} // namespace

// An edit by a form that knows nothing of a key keeps it: a newer version's key, a
// forward's key this form does not show, and the forwards themselves.
TEST(HostEditorConnect, AnEditKeepsWhatTheFormDoesNotShow) {
    const Host read = Host::fromJson(Json::parse(
        R"({"id":"h1","label":"db","address":"db.internal","port":22,"username":"pg","identityId":null,)"
        R"("tags":[],"alwaysConnected":false,"createdAt":5,"updatedAt":6,)"
        R"("forwards":[{"kind":"local","bindAddress":"","bindPort":15432,"targetHost":"localhost","targetPort":5432,)"
        R"("note":{"by":"newer"}}],"proxyCommand":"nc %h %p","x":[1,2,3]})"));
    UnlockedEditor e({read}, read);
    e.type(e.field(e.screen, "labelField"), QStringLiteral("database"));
    QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(e.saved());
    const std::optional<Host> after = e.stored(QStringLiteral("h1"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->label, "database");
    const Json j = after->toJson();
    EXPECT_EQ(dumpCompact(j.at("forwards")),
              R"([{"kind":"local","bindAddress":"","bindPort":15432,"targetHost":"localhost","targetPort":5432,)"
              R"("note":{"by":"newer"}}])");
    EXPECT_EQ(dumpCompact(j.at("proxyCommand")), R"("nc %h %p")");
    EXPECT_EQ(dumpCompact(j.at("x")), "[1,2,3]");
    // After this version's keys, in the order read.
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.push_back(key);
    EXPECT_EQ(keys.back(), "x");
    EXPECT_EQ(keys[keys.size() - 2], "proxyCommand");
}

TEST(HostEditorConnect, ForwardCardsValidateAndSave) {
    Host host;
    host.id = QStringLiteral("h1");
    host.address = QStringLiteral("web");
    host.username = QStringLiteral("u");
    UnlockedEditor e({host}, host);
    auto* forwards = e.screen->findChild<ForwardsEditor*>();
    ASSERT_NE(forwards, nullptr);
    QTest::mouseClick(forwards->addButton(), Qt::LeftButton);
    QTest::mouseClick(forwards->addButton(), Qt::LeftButton);
    ASSERT_EQ(forwards->count(), 2);
    // The first: local, port missing, destination missing.
    QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    const QList<TextField*> ports = forwards->findChildren<TextField*>(QStringLiteral("bindPortField"));
    const QList<TextField*> hosts = forwards->findChildren<TextField*>(QStringLiteral("targetHostField"));
    const QList<TextField*> targetPorts = forwards->findChildren<TextField*>(QStringLiteral("targetPortField"));
    ASSERT_EQ(ports.size(), 2);
    EXPECT_EQ(ports[0]->errorText(), "Invalid");
    EXPECT_EQ(hosts[0]->errorText(), "Destination host is required");
    EXPECT_EQ(e.h.stack->top(), e.screen.data());
    EXPECT_TRUE(e.stored(QStringLiteral("h1"))->forwards.isEmpty());

    e.type(ports[0], QStringLiteral("15432"));
    e.type(hosts[0], QStringLiteral("db.internal"));
    e.type(targetPorts[0], QStringLiteral("5432"));
    // The second becomes a SOCKS proxy: no destination asked.
    const QList<DropDown*> kinds = forwards->findChildren<DropDown*>(QStringLiteral("forwardKind"));
    ASSERT_EQ(kinds.size(), 2);
    kinds[1]->selectValue(QStringLiteral("dynamic"));
    e.type(ports[1], QStringLiteral("1080"));
    QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(e.saved());
    const QList<PortForward> saved = e.stored(QStringLiteral("h1"))->forwards;
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].summary(), QString::fromUtf8("L 127.0.0.1:15432 \u2192 db.internal:5432"));
    EXPECT_EQ(saved[1].summary(), "D 127.0.0.1:1080");
}

TEST(HostEditorConnect, AJumpHostThatLoopsIsRefusedAtSave) {
    Host bastion;
    bastion.id = QStringLiteral("bastion");
    bastion.label = QStringLiteral("bastion");
    bastion.address = QStringLiteral("bastion.example.net");
    bastion.username = QStringLiteral("ops");
    Host db = bastion;
    db.id = QStringLiteral("db");
    db.label = QStringLiteral("db");
    db.address = QStringLiteral("db.internal");
    db.jumpHostId = bastion.id;
    UnlockedEditor e({bastion, db}, bastion);
    auto* jump = e.screen->findChild<DropDown*>(QStringLiteral("jumpHostDropDown"));
    ASSERT_NE(jump, nullptr);
    // "None", then every other host.
    ASSERT_EQ(jump->count(), 2);
    jump->setCurrentIndex(1);
    emit jump->activated(1);
    QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    auto* error = e.screen->findChild<ElidedLabel*>(QStringLiteral("jumpHostError"));
    ASSERT_TRUE(test::waitUntil([&] { return error->isVisible(); }, 2000));
    EXPECT_EQ(error->text(), "The jump hosts lead back to this host. Choose another jump host.");
    EXPECT_EQ(e.h.stack->top(), e.screen.data());
    EXPECT_FALSE(e.stored(QStringLiteral("bastion"))->jumpHostId.has_value());

    // Back to none: saved.
    jump->setCurrentIndex(0);
    emit jump->activated(0);
    QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    ASSERT_TRUE(e.saved());
}

// A host that holds an ordered list of hops (imported from a ProxyJump list) says so
// under the picker; an edit that keeps the jump host keeps the list, and choosing
// another jump host drops it.
TEST(HostEditorConnect, AListOfJumpHostsIsShownAndKeptUntilTheJumpHostChanges) {
    const auto host = [](const char* id, const char* label) {
        Host h;
        h.id = QLatin1String(id);
        h.label = QLatin1String(label);
        h.address = QLatin1String(id) + QStringLiteral(".example.net");
        h.username = QStringLiteral("ops");
        return h;
    };
    const Host edge = host("edge", "edge");
    const Host gw = host("gw", "gateway");
    Host db = host("db", "db");
    db.jumpHostId = gw.id;
    db.jumpHostIds = {edge.id, gw.id};
    const auto save = [](UnlockedEditor& e) {
        QTest::mouseClick(e.screen->findChild<PrimaryButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
        return e.saved();
    };
    {
        UnlockedEditor e({edge, gw, db}, db);
        auto* chain = e.screen->findChild<ElidedLabel*>(QStringLiteral("jumpHostChain"));
        ASSERT_NE(chain, nullptr);
        EXPECT_TRUE(chain->isVisible());
        EXPECT_EQ(chain->text(), "Goes through edge, then gateway, in that order.");
        ASSERT_TRUE(save(e));
        EXPECT_EQ(e.stored(QStringLiteral("db"))->jumpHostIds, (QStringList{"edge", "gw"}));
    }
    {
        UnlockedEditor e({edge, gw, db}, db);
        auto* jump = e.screen->findChild<DropDown*>(QStringLiteral("jumpHostDropDown"));
        const int toEdge = jump->findData(edge.id);
        ASSERT_GE(toEdge, 0);
        jump->setCurrentIndex(toEdge);
        emit jump->activated(toEdge);
        EXPECT_FALSE(e.screen->findChild<ElidedLabel*>(QStringLiteral("jumpHostChain"))->isVisible());
        ASSERT_TRUE(save(e));
        const std::optional<Host> stored = e.stored(QStringLiteral("db"));
        EXPECT_EQ(stored->jumpHostId, edge.id);
        EXPECT_TRUE(stored->jumpHostIds.isEmpty());
    }
}
