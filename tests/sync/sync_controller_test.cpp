// The controller's sign-in, vault operations and sync scheduling, against the real
// velmor-server on loopback (through a recording proxy) and, for answers the real
// server never gives, a scripted server.
#include "common/json.h"
#include "common/platform.h"
#include "crypto/crypto_service.h"
#include "print_qt.h"
#include "scripted_server.h"
#include "server_behind_proxy.h"
#include "ssh/ssh_key_generator.h"
#include "sync/sync_api.h"
#include "test_device.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUuid>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

const QString kAnn = QStringLiteral("ann@example.test");
// A default server nobody listens on, on loopback.
const QString kDefaultUrl = QStringLiteral("http://127.0.0.1:9");

Identity keyIdentity(const QString& label) {
    Identity i;
    i.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    i.label = label;
    i.type = IdentityType::Key;
    return i;
}

QStringList labels(const QList<Host>& hosts) {
    QStringList out;
    for (const Host& h : hosts)
        out << h.label;
    return out;
}

int authRequests(const HttpProxy& proxy) {
    int n = 0;
    for (const auto& r : proxy.requests())
        n += r.path.startsWith("/v1/auth/") ? 1 : 0;
    return n;
}

HttpProxy::Request firstTo(const HttpProxy& proxy, const QByteArray& path) {
    for (const auto& r : proxy.requests())
        if (r.path == path)
            return r;
    return {};
}

Json bodyOf(const HttpProxy& proxy, const QByteArray& path) {
    const QByteArray body = firstTo(proxy, path).body;
    return body.isEmpty() ? Json() : Json::parse(body.toStdString());
}

std::size_t authRequests(const ScriptedServer& server) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        n += r.path.starts_with("/v1/auth/") ? 1 : 0;
    return n;
}

// Revokes a device of an account with the server's admin command; the device's token
// is answered with 401 from then on.
void revokeDevice(const ServerFixture& server, const QString& email, const QString& deviceId) {
    QString output;
    ASSERT_TRUE(server.runTool({QStringLiteral("admin"), QStringLiteral("revoke-device"), QStringLiteral("--email"),
                                email, QStringLiteral("--device"), deviceId, QStringLiteral("--database"),
                                ServerFixture::toolPath(server.databasePath())},
                               &output))
        << output.toStdString();
}

using ControllerWithServer = ServerBehindProxy;

} // namespace

// ---- Sign-in -----------------------------------------------------------------------

TEST_F(ControllerWithServer, ValidationTextsAndOrder) {
    TestDevice d(proxy->baseUrl());
    const QString email = QStringLiteral("Enter a valid email address.");
    const QString shortPw = QStringLiteral("Master password must be at least 8 characters.");
    const struct {
        bool create;
        const char* email;
        const char* password;
        const QString& error;
    } cases[] = {
        {true, "", "long enough", email},
        {false, "   ", "long enough", email},
        {true, "ann.example.test", "long enough", email},
        {false, "", "short", email}, // the email is checked first
        {true, "ann@example.test", "1234567", shortPw},
        {false, "ann@example.test", "       ", shortPw},
        {false, "ann@example.test", "", shortPw},
    };
    for (const auto& c : cases) {
        QSignalSpy spy(&d.c(), &AppController::changed);
        const auto run = c.create ? &AppController::createAccount : &AppController::unlock;
        awaitTask((d.c().*run)(QString::fromUtf8(c.email), QString::fromUtf8(c.password), d.serverUrl()));
        EXPECT_EQ(d.c().error(), c.error) << c.email << " / " << c.password;
        EXPECT_FALSE(d.c().busy());
        EXPECT_GE(spy.count(), 1);
    }
    EXPECT_EQ(authRequests(*proxy), 0);

    // Eight characters, blanks included, are enough; the email is trimmed and
    // lower-cased before it is sent. This account does not exist.
    awaitTask(d.c().unlock(QStringLiteral("  Zed@Example.TEST "), QStringLiteral("       x"), d.serverUrl()));
    EXPECT_EQ(d.c().error(), QStringLiteral("Incorrect email or master password."));
    EXPECT_FALSE(d.c().busy());
    EXPECT_FALSE(d.c().isUnlocked());
    ASSERT_EQ(proxy->count("/v1/auth/params"), 1);
    EXPECT_EQ(firstTo(*proxy, "/v1/auth/params").query, "email=zed%40example.test");
    EXPECT_EQ(bodyOf(*proxy, "/v1/auth/login")["email"], "zed@example.test");

    // Switching modes clears the error.
    d.c().clearError();
    EXPECT_FALSE(d.c().error().has_value());
}

TEST_F(ControllerWithServer, NewAccountParametersAndRememberedAccount) {
    TestDevice a(proxy->baseUrl() + QStringLiteral("//"));
    QSignalSpy spy(&a.c(), &AppController::changed);
    a.create(QStringLiteral("  Ann@Example.TEST "));
    ASSERT_TRUE(a.c().isUnlocked()) << a.c().error().value_or(QString()).toStdString();
    EXPECT_FALSE(a.c().error().has_value());
    EXPECT_FALSE(a.c().busy());
    EXPECT_EQ(a.c().email(), kAnn);
    EXPECT_EQ(a.c().serverUrl(), proxy->baseUrl());
    EXPECT_TRUE(a.c().hasAccount());
    EXPECT_GE(spy.count(), 3); // busy, session, reload

    const Session& s = *a.c().session();
    EXPECT_EQ(s.email(), kAnn);
    EXPECT_EQ(s.serverUrl(), proxy->baseUrl());
    EXPECT_EQ(s.deviceId(), *a.c().deviceId());
    EXPECT_EQ(s.deviceName(), platform::deviceName());
    EXPECT_EQ(s.vaultKey().size(), 32);

    const Json registered = bodyOf(*proxy, "/v1/auth/register");
    EXPECT_EQ(registered["email"], "ann@example.test");
    const Json kdf = registered["kdf"];
    EXPECT_EQ(kdf["algorithm"], "pbkdf2");
    EXPECT_EQ(kdf["memory"], 0);
    EXPECT_EQ(kdf["iterations"], 600000);
    EXPECT_EQ(kdf["parallelism"], 1);
    const std::string salt = kdf["salt"];
    EXPECT_EQ(salt.size(), 24u);
    EXPECT_TRUE(QByteArray::fromStdString(salt).endsWith("=="));
    EXPECT_EQ(registered["device"], (Json{{"id", toStd(*a.c().deviceId())},
                                          {"name", toStd(platform::deviceName())},
                                          {"platform", toStd(platform::platformKey())}}));
    // What the server keeps is what a second device is told.
    SyncApi api(proxy->baseUrl());
    EXPECT_EQ(awaitTask(api.fetchParams(kAnn)).toJson(), kdf);

    const Json meta = a.store().readMeta();
    EXPECT_EQ(meta["serverUrl"], toStd(proxy->baseUrl()));
    EXPECT_EQ(meta["email"], "ann@example.test");
    EXPECT_EQ(meta["hasAccount"], true);
    EXPECT_EQ(meta["deviceId"], toStd(*a.c().deviceId()));
    EXPECT_TRUE(meta.contains("lastSyncedAt")); // the sync that sign-in starts

    // Another account gets another salt.
    TestDevice b(proxy->baseUrl());
    b.create(QStringLiteral("bob@example.test"));
    ASSERT_TRUE(b.c().isUnlocked());
    EXPECT_NE(awaitTask(api.fetchParams(QStringLiteral("bob@example.test"))).salt,
              QString::fromStdString(salt));

    // The next start offers unlock mode with the same email and server.
    a.restart();
    EXPECT_FALSE(a.c().isUnlocked());
    EXPECT_TRUE(a.c().hasAccount());
    EXPECT_EQ(a.c().email(), kAnn);
    EXPECT_EQ(a.c().serverUrl(), proxy->baseUrl());
    EXPECT_TRUE(a.c().lastSyncedAt().has_value());
}

TEST_F(ControllerWithServer, UnlockDerivesWithArgon2idWhenTheServerSaysSo) {
    // An account whose parameters name Argon2id, registered directly.
    CryptoService crypto;
    const KdfParams kdf{QStringLiteral("argon2id"), crypto.randomBase64(), 19 * 1024, 2, 1};
    const QByteArray master = crypto.deriveMasterKeyBlocking(kPassword, kdf);
    SyncApi api(proxy->baseUrl());
    const WrappedKey wrapped = crypto.wrapVaultKey(crypto.randomBytes(32), crypto.deriveWrapKey(master));
    awaitTask(
        api.registerAccount(kAnn, crypto.deriveAuthKey(master), kdf, wrapped,
                            {QStringLiteral("other-device"), QStringLiteral("PC"), QStringLiteral("linux")}));

    TestDevice d(proxy->baseUrl());
    d.unlock(kAnn, QStringLiteral("wrong horse battery"));
    EXPECT_EQ(d.c().error(), QStringLiteral("Incorrect email or master password."));
    EXPECT_FALSE(d.c().isUnlocked());
    d.unlock(kAnn);
    EXPECT_TRUE(d.c().isUnlocked()) << d.c().error().value_or(QString()).toStdString();
    EXPECT_FALSE(d.c().error().has_value());
}

TEST_F(ControllerWithServer, SignInFailures) {
    TestDevice first(proxy->baseUrl());
    first.create(kAnn);
    ASSERT_TRUE(first.c().isUnlocked());

    TestDevice d(proxy->baseUrl());
    d.create(kAnn);
    EXPECT_EQ(d.c().error(), QStringLiteral("An account with that email already exists."));
    EXPECT_FALSE(d.c().busy());

    awaitTask(d.c().unlock(kAnn, kPassword, QStringLiteral(" https:// ")));
    EXPECT_EQ(d.c().error(), QStringLiteral("Sign in failed: The server URL \"https://\" has no host name."));
    EXPECT_FALSE(d.c().busy());

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    awaitTask(d.c().unlock(kAnn, kPassword, closed));
    EXPECT_EQ(d.c().error(), QStringLiteral("Cannot reach the sync server. Check the server URL."));
    EXPECT_FALSE(d.c().busy());
    EXPECT_FALSE(d.c().isUnlocked());
    EXPECT_FALSE(d.c().hasAccount());
}

// The key-derivation parameters come from the server, which end-to-end encryption must
// not trust: parameters weaker than this program's own, or heavy enough to keep the
// derivation busy for hours, are refused before anything is derived or sent.
TEST(ControllerKdfPolicy, ServerParametersOutsideTheBoundsAreRefused) {
    ScriptedServer server;
    TestDevice d(server.baseUrl());
    const QString weaker = QStringLiteral(
        "Sign in failed: The server asked for key-derivation settings weaker than this app allows.");
    const QString heavier = QStringLiteral(
        "Sign in failed: The server asked for key-derivation settings heavier than this app allows.");
    const struct {
        const char* kdf;
        const QString* refusal; // none: accepted
    } cases[] = {
        {R"({"algorithm":"pbkdf2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":1})", &weaker},
        {R"({"algorithm":"pbkdf2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":599999})", &weaker},
        {R"({"algorithm":"PBKDF2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":100000})", &weaker},
        {R"({"algorithm":"pbkdf2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":600000})", nullptr},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":19455,"iterations":2})",
         &weaker},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":19456,"iterations":2})", nullptr},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":47103,"iterations":1})",
         &weaker},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":47104,"iterations":1})", nullptr},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":65536,"iterations":0})",
         &weaker},
        {R"({"salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":3})", &weaker}, // Argon2id, memory 0
        // A derivation that would run for days, or take more memory than the device has.
        {R"({"algorithm":"pbkdf2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":1000000000000})", &heavier},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":1073741824,"iterations":3})",
         &heavier},
        {R"({"algorithm":"argon2id","salt":"c2FsdHNhbHRzYWx0c2FsdA==","memory":65536,"iterations":4294967295})",
         &heavier},
    };
    for (const auto& c : cases) {
        const std::string kdf = c.kdf;
        server.answer([kdf](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/v1/auth/params") {
                res.set_content(R"({"kdf":)" + kdf + "}", "application/json");
            } else {
                res.status = 401;
                res.set_content(R"({"error":"invalid_credentials"})", "application/json");
            }
        });
        const std::size_t before = authRequests(server);
        awaitTask(d.c().unlock(kAnn, kPassword, d.serverUrl()));
        if (!c.refusal) {
            EXPECT_EQ(d.c().error(), QStringLiteral("Incorrect email or master password.")) << c.kdf;
            EXPECT_EQ(authRequests(server), before + 2) << c.kdf; // parameters, then login
        } else {
            EXPECT_EQ(d.c().error(), *c.refusal) << c.kdf;
            EXPECT_EQ(authRequests(server), before + 1) << c.kdf; // parameters only
        }
        EXPECT_FALSE(d.c().busy());
    }
}

TEST(ControllerKdfPolicy, VaultKeyThatDoesNotOpen) {
    ScriptedServer server;
    server.answer([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/auth/params")
            res.set_content(
                R"({"kdf":{"algorithm":"pbkdf2","salt":"c2FsdHNhbHRzYWx0c2FsdA==","iterations":600000}})",
                "application/json");
        else
            res.set_content(
                R"({"token":"t","user":{"id":"u","email":"ann@example.test"},"wrappedKey":)"
                R"({"cipher":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"AAAAAAAAAAAAAAAA",)"
                R"("mac":"AAAAAAAAAAAAAAAAAAAAAA=="}})",
                "application/json");
    });
    TestDevice d(server.baseUrl());
    awaitTask(d.c().unlock(kAnn, kPassword, d.serverUrl()));
    ASSERT_TRUE(d.c().error().has_value());
    EXPECT_TRUE(d.c().error()->startsWith(QStringLiteral("Sign in failed: ")))
        << d.c().error()->toStdString();
    EXPECT_FALSE(d.c().isUnlocked());
    EXPECT_FALSE(d.c().busy());
}

// ---- Sign-out and wipe -------------------------------------------------------------

TEST_F(ControllerWithServer, SignOutAndWipeKeepsOnlyTheDeviceId) {
    TestDevice a(proxy->baseUrl(), {.defaultServerUrl = kDefaultUrl});
    a.create(kAnn);
    const QString deviceId = *a.c().deviceId();
    awaitTask(a.c().saveHost(newHost(QStringLiteral("web"))));
    a.sync();

    awaitTask(a.c().signOutAndWipe());
    EXPECT_FALSE(a.c().isUnlocked());
    EXPECT_FALSE(a.c().hasAccount());
    EXPECT_EQ(a.c().email(), "");
    EXPECT_EQ(a.c().serverUrl(), kDefaultUrl);
    EXPECT_FALSE(a.c().lastSyncedAt().has_value());
    EXPECT_TRUE(a.c().hosts().isEmpty());
    EXPECT_TRUE(a.store().allItems().isEmpty());
    EXPECT_EQ(a.store().readMeta(), (Json{{"deviceId", toStd(deviceId)}}));

    // The next start is in create mode and keeps the device id, which the next sign-in
    // sends; sync brings the vault back.
    a.restart();
    EXPECT_FALSE(a.c().hasAccount());
    EXPECT_EQ(a.c().deviceId(), deviceId);
    proxy->clearRequests();
    a.unlock(kAnn);
    ASSERT_TRUE(a.c().isUnlocked());
    EXPECT_EQ(bodyOf(*proxy, "/v1/auth/login")["device"]["id"], toStd(deviceId));
    EXPECT_EQ(labels(a.c().hosts()), QStringList{QStringLiteral("web")});
}

// A sync run still waiting for the server when the device is wiped must not write the
// pulled items, the cursor, the clock value or the sync time into the erased store.
TEST_F(ControllerWithServer, WipeDuringASyncRunLeavesTheStoreErased) {
    TestDevice a(proxy->baseUrl());
    a.create(kAnn);
    for (int i = 0; i < 3; ++i)
        awaitTask(a.c().saveHost(newHost(QStringLiteral("host %1").arg(i))));
    a.sync();

    TestDevice b(proxy->baseUrl());
    b.unlock(kAnn);
    ASSERT_EQ(b.c().hosts().size(), 3);
    awaitTask(b.c().saveHost(newHost(QStringLiteral("from b"))));
    awaitTask(a.c().saveHost(newHost(QStringLiteral("late"))));
    a.sync();

    // B's run waits for the answer to its pull (its push went through).
    proxy->setPolicy([](const HttpProxy::Request& r) {
        return r.path == "/v1/sync/pull" ? HttpProxy::Action::Hold : HttpProxy::Action::Forward;
    });
    QCoro::Task<void> run = b.c().syncNow();
    ASSERT_TRUE(waitUntil([&] { return proxy->heldCount() == 1; }));
    const QString deviceId = *b.c().deviceId();
    awaitTask(b.c().signOutAndWipe());
    proxy->releaseHeld();
    awaitTask(std::move(run));
    spin(100);

    EXPECT_TRUE(b.store().allItems().isEmpty());
    EXPECT_EQ(b.store().readMeta(), (Json{{"deviceId", toStd(deviceId)}}));
    EXPECT_FALSE(b.c().lastSyncedAt().has_value());
    EXPECT_FALSE(b.c().syncing());
    EXPECT_FALSE(b.c().syncError().has_value());
    EXPECT_TRUE(b.c().hosts().isEmpty());
}

TEST_F(ControllerWithServer, DisposeEndsARunWaitingForTheServer) {
    TestDevice a(proxy->baseUrl());
    a.create(kAnn);
    awaitTask(a.c().saveHost(newHost(QStringLiteral("web"))));
    a.sync();

    // The window closes while a run waits for its pull: the request ends at once,
    // the run writes nothing more, and nothing is left waiting on the network.
    proxy->setPolicy([](const HttpProxy::Request& r) {
        return r.path == "/v1/sync/pull" ? HttpProxy::Action::Hold : HttpProxy::Action::Forward;
    });
    QCoro::Task<void> run = a.c().syncNow();
    ASSERT_TRUE(waitUntil([&] { return proxy->heldCount() == 1; }));
    const qint64 cursor = a.store().readCursor();
    a.c().dispose();
    ASSERT_TRUE(waitUntil([&] { return run.isReady(); }, 2000));
    proxy->releaseHeld();
    spin(50);
    EXPECT_FALSE(a.store().isOpen());
    a.store().open();
    EXPECT_EQ(a.store().readCursor(), cursor);
}

// ---- Vault operations --------------------------------------------------------------

class VaultOperations : public ControllerWithServer {
protected:
    void SetUp() override {
        ControllerWithServer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device = std::make_unique<TestDevice>(proxy->baseUrl(), DeviceOptions{.clock = &clock});
        device->create(kAnn);
        ASSERT_TRUE(device->c().isUnlocked());
    }

    AppController& c() { return device->c(); }

    ManualClock clock{1700000000000};
    std::unique_ptr<TestDevice> device;
};

TEST_F(VaultOperations, SaveHostStampsSortsAndReplaces) {
    const Host first = awaitTask(c().saveHost(newHost(QStringLiteral("beta"))));
    EXPECT_EQ(first.createdAt, 1700000000000);
    EXPECT_EQ(first.updatedAt, 1700000000000);

    clock.advance(5000);
    Host again = first;
    again.port = 2222;
    const Host second = awaitTask(c().saveHost(again));
    EXPECT_EQ(second.createdAt, 1700000000000);
    EXPECT_EQ(second.updatedAt, 1700000005000);

    awaitTask(c().saveHost(newHost(QStringLiteral("Alpha"))));
    const QList<Host> before = c().hosts();
    awaitTask(c().saveHost(newHost(QStringLiteral("gamma"))));
    EXPECT_EQ(labels(c().hosts()), (QStringList{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(labels(before), (QStringList{"Alpha", "beta"})); // a copy, not a view

    Host renamed = first;
    renamed.label = QStringLiteral("Zulu");
    awaitTask(c().saveHost(renamed));
    EXPECT_EQ(labels(c().hosts()), (QStringList{"Alpha", "gamma", "Zulu"}));
    EXPECT_EQ(c().hosts()[2].port, 22); // the saved record, not the earlier edit
}

TEST_F(VaultOperations, EveryWriteIsDirtyWithAGreaterClockAndPersistsTheClock) {
    QString previous = device->lastHlc();
    const Host host = awaitTask(c().saveHost(newHost(QStringLiteral("web"))));
    for (int step = 0; step < 3; ++step) {
        const StoredItem stored = device->item(host.id);
        EXPECT_TRUE(stored.dirty);
        EXPECT_EQ(stored.deleted, step == 2);
        EXPECT_GT(stored.hlc, previous);
        EXPECT_EQ(stored.hlc, device->lastHlc());
        EXPECT_EQ(device->store().readMeta()["lastHlc"], toStd(device->lastHlc()));
        previous = stored.hlc;
        if (step == 0)
            awaitTask(c().saveHost(host));
        else
            awaitTask(c().deleteHost(host.id));
    }
}

TEST_F(VaultOperations, DeletionStoresATombstone) {
    Identity id = keyIdentity(QStringLiteral("deploy"));
    id.type = IdentityType::Password;
    id.password = QStringLiteral("pw");
    const Identity identity = awaitTask(c().saveIdentity(id));
    Host host = newHost(QStringLiteral("web"));
    host.identityId = identity.id;
    awaitTask(c().saveHost(host));
    const Host other = awaitTask(c().saveHost(newHost(QStringLiteral("db"))));
    EXPECT_EQ(c().identityById(identity.id)->label, "deploy");
    EXPECT_FALSE(c().identityById(std::nullopt).has_value());

    awaitTask(c().deleteHost(other.id));
    awaitTask(c().deleteIdentity(identity.id));
    EXPECT_EQ(labels(c().hosts()), QStringList{QStringLiteral("web")});
    EXPECT_TRUE(c().identities().isEmpty());
    EXPECT_FALSE(c().identityById(identity.id).has_value());
    EXPECT_EQ(c().hosts()[0].identityId, identity.id); // hosts keep the id

    const StoredItem tombstone = device->item(other.id);
    EXPECT_TRUE(tombstone.deleted);
    EXPECT_TRUE(tombstone.dirty);
    EXPECT_EQ(tombstone.kind, VaultKind::Host);
    CryptoService crypto;
    EXPECT_EQ(crypto.decryptJson({tombstone.cipher, tombstone.nonce, tombstone.mac},
                                 c().session()->vaultKey(), other.id),
              Json::object());
    EXPECT_THROW(crypto.decryptJson({tombstone.cipher, tombstone.nonce, tombstone.mac},
                                    c().session()->vaultKey(), identity.id),
                 AuthenticationError);

    // A reload (after a sync) leaves them out too.
    device->sync();
    EXPECT_EQ(labels(c().hosts()), QStringList{QStringLiteral("web")});
    EXPECT_TRUE(c().identities().isEmpty());
}

TEST_F(VaultOperations, IdentitiesGetTheirPublicKeyWhereItCanBeWorkedOut) {
    const GeneratedSshKey generated = generateEd25519Key(QStringLiteral("old comment"));
    const QString line = generated.publicKeyLine.section(QLatin1Char(' '), 0, 1);

    Identity fromPrivate = keyIdentity(QStringLiteral("laptop"));
    fromPrivate.privateKeyPem = QStringLiteral("\n  ") + generated.privateKeyText + QStringLiteral("  \n");
    const Identity a = awaitTask(c().saveIdentity(fromPrivate));
    EXPECT_EQ(a.publicKey, line + QStringLiteral(" laptop"));
    EXPECT_EQ(a.publicKeyFingerprint, generated.fingerprint);

    Identity otherPem = keyIdentity(QStringLiteral("rsa"));
    otherPem.privateKeyPem =
        QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf"
                       "\n-----END RSA PRIVATE KEY-----\n");
    const Identity b = awaitTask(c().saveIdentity(otherPem));
    EXPECT_FALSE(b.publicKey.has_value());
    EXPECT_FALSE(b.publicKeyFingerprint.has_value());

    Identity oneWord = keyIdentity(QStringLiteral("broken"));
    oneWord.publicKey = QStringLiteral("ssh-ed25519");
    oneWord.privateKeyPem = generated.privateKeyText;
    const Identity c1 = awaitTask(c().saveIdentity(oneWord));
    EXPECT_EQ(c1.publicKey, QStringLiteral("ssh-ed25519"));
    EXPECT_FALSE(c1.publicKeyFingerprint.has_value());

    Identity lineOnly = keyIdentity(QStringLiteral("line"));
    lineOnly.publicKey = QStringLiteral("  ") + generated.publicKeyLine;
    lineOnly.publicKeyFingerprint = QStringLiteral("  ");
    EXPECT_EQ(awaitTask(c().saveIdentity(lineOnly)).publicKeyFingerprint, generated.fingerprint);

    Identity kept = keyIdentity(QStringLiteral("kept"));
    kept.publicKey = generated.publicKeyLine;
    kept.publicKeyFingerprint = QStringLiteral("SHA256:as-given");
    EXPECT_EQ(awaitTask(c().saveIdentity(kept)).publicKeyFingerprint, QStringLiteral("SHA256:as-given"));

    Identity password = keyIdentity(QStringLiteral("pw"));
    password.type = IdentityType::Password;
    password.privateKeyPem = generated.privateKeyText;
    EXPECT_FALSE(awaitTask(c().saveIdentity(password)).publicKey.has_value());

    // The stored record carries what was worked out.
    device->sync();
    EXPECT_EQ(c().identityById(a.id)->publicKey, line + QStringLiteral(" laptop"));
}

TEST_F(VaultOperations, ReloadLeavesOutEnvelopesThatDoNotOpen) {
    const Host host = awaitTask(c().saveHost(newHost(QStringLiteral("web"))));
    StoredItem copied = device->item(host.id);
    copied.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    device->store().putItem(copied);

    CryptoService crypto;
    const EncryptedBlob foreign = crypto.encryptJson(newHost(QStringLiteral("foreign")).toJson(),
                                                     crypto.randomBytes(32), QStringLiteral("foreign-id"));
    StoredItem alien = copied;
    alien.id = QStringLiteral("foreign-id");
    alien.cipher = foreign.cipher;
    alien.nonce = foreign.nonce;
    alien.mac = foreign.mac;
    device->store().putItem(alien);

    device->sync();
    EXPECT_FALSE(c().syncError().has_value());
    EXPECT_EQ(labels(c().hosts()), QStringList{QStringLiteral("web")});
    EXPECT_EQ(device->store().allItems().size(), 3);
}

TEST_F(ControllerWithServer, LockedVaultRefusesWrites) {
    TestDevice d(proxy->baseUrl());
    try {
        awaitTask(d.c().saveHost(newHost(QStringLiteral("web"))));
        FAIL() << "saved while locked";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "The vault is locked.");
    }
    EXPECT_THROW(awaitTask(d.c().deleteIdentity(QStringLiteral("x"))), StateError);
    EXPECT_THROW(awaitTask(d.c().saveIdentity(keyIdentity(QStringLiteral("k")))), StateError);
    EXPECT_TRUE(d.c().hosts().isEmpty());
    EXPECT_TRUE(d.store().allItems().isEmpty());
}

// ---- Sync scheduling ---------------------------------------------------------------

TEST_F(ControllerWithServer, ThreeQuickEditsMakeOneRun) {
    TestDevice d(proxy->baseUrl(), {.syncDebounceMs = 700});
    d.create(kAnn);
    proxy->clearRequests();

    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            spin(150);
        awaitTask(d.c().saveHost(newHost(QStringLiteral("host %1").arg(i))));
    }
    QElapsedTimer sinceLast;
    sinceLast.start();
    ASSERT_TRUE(waitUntil([&] { return proxy->count("/v1/sync/pull") == 1; }));
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(sinceLast.elapsed(), 665);
    ASSERT_TRUE(d.settle());
    spin(1000);
    EXPECT_EQ(proxy->count("/v1/sync/push"), 1);
    EXPECT_EQ(proxy->count("/v1/sync/pull"), 1);
    EXPECT_EQ(bodyOf(*proxy, "/v1/sync/push")["items"].size(), 3u);
    EXPECT_TRUE(d.store().dirtyItems().isEmpty());
}

TEST_F(ControllerWithServer, SignInSyncsAtOnceThenPeriodicallyUntilLocked) {
    TestDevice d(proxy->baseUrl(), {.autoSyncIntervalMs = 600});
    awaitTask(d.c().createAccount(kAnn, kPassword, d.serverUrl()));
    ASSERT_TRUE(d.c().isUnlocked());
    // At once, well before the first period ends.
    EXPECT_TRUE(waitUntil([&] { return proxy->count("/v1/sync/pull") >= 1; }, 500));
    ASSERT_TRUE(waitUntil([&] { return proxy->count("/v1/sync/pull") >= 3; }));
    ASSERT_TRUE(d.settle());
    EXPECT_TRUE(d.c().lastSyncedAt().has_value());

    d.c().lock();
    EXPECT_FALSE(d.c().isUnlocked());
    proxy->clearRequests();
    spin(1300);
    EXPECT_TRUE(proxy->requests().isEmpty());
}

TEST_F(ControllerWithServer, FailedRunsReportAndKeepItemsDirty) {
    TestDevice d(proxy->baseUrl());
    d.create(kAnn);
    const Host host = awaitTask(d.c().saveHost(newHost(QStringLiteral("web"))));
    const QString networkError = QStringLiteral("Network error. Check your connection and try again.");
    proxy->setPolicy([](const HttpProxy::Request& r) {
        return r.path == "/v1/sync/push" ? HttpProxy::Action::Fail500 : HttpProxy::Action::Forward;
    });

    d.sync();
    EXPECT_EQ(d.c().syncError(), networkError);
    EXPECT_FALSE(d.c().syncing());
    EXPECT_TRUE(d.item(host.id).dirty);
    const auto lastSynced = d.c().lastSyncedAt();

    // A silent run keeps the old error in sight while it runs; a run the user asks for
    // clears it at once.
    QCoro::Task<void> silent = d.c().syncNow(true);
    EXPECT_TRUE(d.c().syncing());
    EXPECT_EQ(d.c().syncError(), networkError);
    // A request during a run is dropped.
    awaitTask(d.c().syncNow());
    awaitTask(std::move(silent));
    EXPECT_EQ(d.c().syncError(), networkError);
    EXPECT_EQ(proxy->count("/v1/sync/push"), 2);

    QCoro::Task<void> asked = d.c().syncNow();
    EXPECT_TRUE(d.c().syncing());
    EXPECT_FALSE(d.c().syncError().has_value());
    awaitTask(std::move(asked));
    EXPECT_EQ(d.c().syncError(), networkError);
    EXPECT_EQ(d.c().lastSyncedAt(), lastSynced);

    // A malformed answer is not a network failure.
    proxy->setPolicy({});
    ScriptedServer garbled;
    garbled.answerWith(200, "application/json", R"({"applied":"all"})");
    proxy->setUpstreamPort(quint16(garbled.port()));
    d.sync();
    ASSERT_TRUE(d.c().syncError().has_value());
    EXPECT_TRUE(d.c().syncError()->startsWith(QStringLiteral("Sync failed: ")))
        << d.c().syncError()->toStdString();

    proxy->setUpstreamPort(server.port());
    awaitTask(d.c().syncNow(true));
    EXPECT_FALSE(d.c().syncError().has_value());
    EXPECT_FALSE(d.item(host.id).dirty);
    EXPECT_NE(d.c().lastSyncedAt(), lastSynced);
}

TEST_F(ControllerWithServer, RevokedDeviceIsLockedByThe401) {
    TestDevice a(proxy->baseUrl());
    a.create(kAnn);
    TestDevice b(proxy->baseUrl());
    b.unlock(kAnn);
    ASSERT_TRUE(b.c().isUnlocked());
    awaitTask(b.c().saveHost(newHost(QStringLiteral("pending"))));

    revokeDevice(server, kAnn, *b.c().deviceId());
    ASSERT_FALSE(HasFatalFailure());

    QSignalSpy spy(&b.c(), &AppController::changed);
    b.sync();
    EXPECT_FALSE(b.c().isUnlocked());
    EXPECT_FALSE(b.c().syncing());
    EXPECT_FALSE(b.c().syncError().has_value());
    EXPECT_TRUE(b.c().hosts().isEmpty());
    EXPECT_GE(spy.count(), 2);

    b.unlock(kAnn);
    EXPECT_EQ(b.c().error(), QStringLiteral("This device was revoked. Sign in from a new device."));
    EXPECT_FALSE(b.c().isUnlocked());
    // Device A is untouched.
    a.sync();
    EXPECT_TRUE(a.c().isUnlocked());
    EXPECT_FALSE(a.c().syncError().has_value());
}

// Both timers stop with the 401: neither the one-shot timer armed by the last edit nor
// the periodic one sends anything afterwards.
TEST_F(ControllerWithServer, A401StopsBothSyncTimers) {
    TestDevice a(proxy->baseUrl());
    a.create(kAnn);
    TestDevice b(proxy->baseUrl(), {.syncDebounceMs = 700, .autoSyncIntervalMs = 900});
    b.unlock(kAnn);
    ASSERT_TRUE(b.c().isUnlocked());
    revokeDevice(server, kAnn, *b.c().deviceId());
    ASSERT_FALSE(HasFatalFailure());

    awaitTask(b.c().saveHost(newHost(QStringLiteral("pending")))); // arms the one-shot timer
    b.sync();
    ASSERT_FALSE(b.c().isUnlocked());
    ASSERT_TRUE(b.settle());
    proxy->clearRequests();
    spin(2500);
    EXPECT_TRUE(proxy->requests().isEmpty()) << proxy->requests().size() << " requests, the first to "
                                             << proxy->requests().value(0).path.toStdString();
    EXPECT_FALSE(b.c().syncing());
}

// ---- Clock values and runs that outlive their session ------------------------------

namespace {

// Device B of an account whose other device A runs an hour ahead of B's wall clock. B
// has pulled A's latest change in a run that a lock overtook while it waited for its
// pull: the run went on to store the change and the cursor, but the session (and with
// it the clock that observed the change) was gone before the clock value was saved.
class RunOutlivingALock : public ControllerWithServer {
protected:
    void SetUp() override {
        ControllerWithServer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        a = std::make_unique<TestDevice>(proxy->baseUrl(), DeviceOptions{.clock = &clockA});
        a->create(kAnn);
        b = std::make_unique<TestDevice>(proxy->baseUrl(), DeviceOptions{.clock = &clockB});
        b->unlock(kAnn);
        ASSERT_TRUE(b->c().isUnlocked());
        shared = awaitTask(a->c().saveHost(newHost(QStringLiteral("shared"))));
        a->sync();
        aHlc = a->item(shared.id).hlc;

        lastSyncedBefore = b->c().lastSyncedAt();
        metaBefore = b->store().readMeta();
        cursorBefore = b->store().readCursor();
        clockB.advance(60000); // so that a new sync time would differ
        proxy->setPolicy([](const HttpProxy::Request& r) {
            return r.path == "/v1/sync/pull" ? HttpProxy::Action::Hold : HttpProxy::Action::Forward;
        });
        QCoro::Task<void> run = b->c().syncNow();
        ASSERT_TRUE(waitUntil([&] { return proxy->heldCount() == 1; }));
        b->c().lock();
        spy = std::make_unique<QSignalSpy>(&b->c(), &AppController::changed);
        proxy->releaseHeld();
        awaitTask(std::move(run));
        proxy->setPolicy({});
    }

    ManualClock clockA{1700000000000 + 3600 * 1000};
    ManualClock clockB{1700000000000};
    std::unique_ptr<TestDevice> a;
    std::unique_ptr<TestDevice> b;
    Host shared;
    QString aHlc;
    std::optional<QDateTime> lastSyncedBefore;
    Json metaBefore;
    qint64 cursorBefore = 0;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

TEST_F(RunOutlivingALock, StoresWhatItPulledAndChangesNoControllerField) {
    // The store has the change, the cursor past it, and the time of the sync.
    EXPECT_EQ(b->item(shared.id).hlc, aHlc);
    EXPECT_FALSE(b->item(shared.id).dirty);
    EXPECT_GT(b->store().readCursor(), cursorBefore);
    EXPECT_NE(b->store().readMeta()["lastSyncedAt"], metaBefore["lastSyncedAt"]);
    // The clock value is the session's, and the session is gone.
    EXPECT_EQ(b->store().readMeta()["lastHlc"], metaBefore["lastHlc"]);

    // The controller is as the lock left it.
    EXPECT_FALSE(b->c().isUnlocked());
    EXPECT_FALSE(b->c().syncing());
    EXPECT_FALSE(b->c().syncError().has_value());
    EXPECT_FALSE(b->c().error().has_value());
    EXPECT_FALSE(b->c().busy());
    EXPECT_TRUE(b->c().hosts().isEmpty());
    EXPECT_TRUE(b->c().identities().isEmpty());
    EXPECT_EQ(b->c().lastSyncedAt(), lastSyncedBefore);
    EXPECT_EQ(b->c().email(), kAnn);
    EXPECT_TRUE(b->c().hasAccount());
}

// The next session's clock starts past every change already stored, even one whose
// value never reached the saved lastHlc: an edit made on B with its wall clock behind
// A's still wins over A's change, on the server and on A.
TEST_F(RunOutlivingALock, TheNextSessionsClockStartsPastThePulledChange) {
    b->unlock(kAnn);
    ASSERT_TRUE(b->c().isUnlocked());
    clockB.set(1700000000000 - 3600 * 1000); // and the user sets B's clock back another hour
    Host edited = shared;
    edited.label = QStringLiteral("edited on b");
    awaitTask(b->c().saveHost(edited));
    const QString bHlc = b->item(shared.id).hlc;
    EXPECT_GT(bHlc, aHlc);
    b->sync();
    EXPECT_FALSE(b->c().syncError().has_value());

    a->sync();
    EXPECT_EQ(a->item(shared.id).hlc, bHlc);
    EXPECT_EQ(labels(a->c().hosts()), QStringList{QStringLiteral("edited on b")});
}

// The clock resumes from the saved lastHlc after a restart, even when the wall clock
// has been set back meanwhile: later changes still get greater clock texts.
TEST_F(ControllerWithServer, ClockResumesFromLastHlcAfterARestartWithTheWallClockSetBack) {
    ManualClock wall{1700000000000 + 3600 * 1000};
    TestDevice d(proxy->baseUrl(), {.clock = &wall});
    d.create(kAnn);
    const Host host = awaitTask(d.c().saveHost(newHost(QStringLiteral("web"))));
    const QString before = d.lastHlc();
    ASSERT_EQ(d.store().readMeta()["lastHlc"], toStd(before));

    d.restart();
    wall.set(1700000000000);
    d.unlock(kAnn);
    ASSERT_TRUE(d.c().isUnlocked());
    EXPECT_GE(d.lastHlc(), before);
    awaitTask(d.c().saveHost(host));
    EXPECT_GT(d.item(host.id).hlc, before);
    EXPECT_EQ(Hlc::tryParse(d.item(host.id).hlc)->millis, 1700000000000 + 3600 * 1000);
}

// ---- Signing in to another account -------------------------------------------------

// After a lock the lock screen lets the user sign in with another email or server. The
// remembered account's items do not open under the new vault key, its unsynced ones
// must not be pushed into the new account, and its cursor must not skip the new
// account's changes below it: the local vault is erased first (the device id stays).
TEST_F(ControllerWithServer, SigningInToAnotherAccountStartsFromAnEmptyVault) {
    ServerFixture otherServer;
    VELMOR_REQUIRE_PEER(otherServer.start(), otherServer.unavailableReason().toStdString());
    HttpProxy otherProxy(otherServer.port());
    const struct {
        const char* name;
        bool otherServer;
        bool unsynced;
    } cases[] = {
        {"another email", false, false},
        {"another email, with an unsynced change", false, true},
        {"another server, with an unsynced change", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString ann = QStringLiteral("ann%1@example.test").arg(n);
        const QString bob = QStringLiteral("bob%1@example.test").arg(n++);
        HttpProxy& target = c.otherServer ? otherProxy : *proxy;

        // Bob's vault, written first, so that its change sits below Ann's cursor.
        TestDevice bobs(target.baseUrl());
        bobs.create(bob);
        awaitTask(bobs.c().saveHost(newHost(QStringLiteral("bob's host"))));
        bobs.sync();

        TestDevice d(proxy->baseUrl());
        d.create(ann);
        const QString deviceId = *d.c().deviceId();
        awaitTask(d.c().saveHost(newHost(QStringLiteral("ann's host"))));
        d.sync();
        if (c.unsynced)
            awaitTask(d.c().saveHost(newHost(QStringLiteral("ann's unsynced host"))));
        d.c().lock();

        EXPECT_TRUE(d.c().signInSwitchesAccount(bob, target.baseUrl()));
        EXPECT_EQ(d.c().unsyncedChangesLostBySignIn(bob, target.baseUrl()), c.unsynced ? 1 : 0);
        target.clearRequests();
        awaitTask(d.c().unlock(bob, kPassword, target.baseUrl()));
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.c().isUnlocked()) << d.c().error().value_or(QString()).toStdString();

        EXPECT_EQ(labels(d.c().hosts()), QStringList{QStringLiteral("bob's host")});
        const QList<StoredItem> stored = d.store().allItems();
        ASSERT_EQ(stored.size(), 1);
        EXPECT_FALSE(stored[0].dirty);
        // Nothing of Ann's went to Bob's account, and Bob's vault was pulled from its start.
        EXPECT_EQ(target.count("/v1/sync/push"), 0);
        EXPECT_EQ(firstTo(target, "/v1/sync/pull").query, "since=0");
        const Json meta = d.store().readMeta();
        EXPECT_EQ(meta["email"], toStd(bob));
        EXPECT_EQ(meta["serverUrl"], toStd(target.baseUrl()));
        EXPECT_EQ(meta["deviceId"], toStd(deviceId));
        EXPECT_EQ(d.c().deviceId(), deviceId);
        bobs.sync();
        EXPECT_EQ(labels(bobs.c().hosts()), QStringList{QStringLiteral("bob's host")});

        // Back to Ann: her synced host returns from her server; the unsynced one is gone.
        d.c().lock();
        EXPECT_EQ(d.c().unsyncedChangesLostBySignIn(ann, proxy->baseUrl()), 0);
        d.unlock(ann);
        ASSERT_TRUE(d.c().isUnlocked());
        EXPECT_EQ(labels(d.c().hosts()), QStringList{QStringLiteral("ann's host")});
    }
}

// Signing in again to the remembered account, typed differently, keeps the local vault
// and pushes its unsynced changes.
TEST_F(ControllerWithServer, SigningInAgainToTheSameAccountKeepsTheLocalVault) {
    TestDevice d(proxy->baseUrl());
    d.create(kAnn);
    awaitTask(d.c().saveHost(newHost(QStringLiteral("synced"))));
    d.sync();
    const Host pending = awaitTask(d.c().saveHost(newHost(QStringLiteral("pending"))));
    d.c().lock();

    const QString typedEmail = QStringLiteral(" ANN@example.test ");
    const QString typedServer = proxy->baseUrl() + QStringLiteral("/");
    EXPECT_FALSE(d.c().signInSwitchesAccount(typedEmail, typedServer));
    EXPECT_EQ(d.c().unsyncedChangesLostBySignIn(typedEmail, typedServer), 0);
    proxy->clearRequests();
    awaitTask(d.c().unlock(typedEmail, kPassword, typedServer));
    ASSERT_TRUE(d.settle());
    EXPECT_EQ(labels(d.c().hosts()), (QStringList{"pending", "synced"}));
    EXPECT_FALSE(d.item(pending.id).dirty);
    EXPECT_NE(firstTo(*proxy, "/v1/sync/pull").query, "since=0");
}

// ---- Records too large for the server's body limit ---------------------------------

// A server that reads request bodies of at most 64 KiB takes every change but the
// hosts that alone are larger. The sync bar names them; they stay on this device
// (dirty) and go out once an edit makes them fit; changes from another device still
// arrive meanwhile.
TEST(ControllerWithABodyLimit, NamesWhatIsTooLargeToSyncAndStillPulls) {
    ServerFixture server;
    server.setExtraArgs({QStringLiteral("--max-body"), QStringLiteral("65536")});
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    TestDevice a(server.baseUrl());
    a.create(kAnn);
    TestDevice b(server.baseUrl());
    b.unlock(kAnn);
    const auto syncedBefore = a.c().lastSyncedAt();
    ASSERT_TRUE(syncedBefore.has_value());

    // About 80 KiB of tags: under the 128 KiB any server takes, over this one's limit.
    auto large = [](const QString& id, const QString& label) {
        Host h = newHost(label);
        h.id = id;
        for (int i = 0; i < 2000; ++i)
            h.tags.append(QStringLiteral("tag-%1-%2").arg(i).arg(QString(30, QLatin1Char('t'))));
        return h;
    };
    const Host web = awaitTask(a.c().saveHost(newHost(QStringLiteral("web"))));
    const Host agent = awaitTask(
        a.c().saveHost(large(QStringLiteral("00000000-0000-4000-8000-000000000001"), "build-agent")));
    a.sync();
    EXPECT_EQ(a.c().syncError(),
              QStringLiteral("\u201Cbuild-agent\u201D is too large to sync and stays on this device only."));
    EXPECT_TRUE(a.item(agent.id).dirty);
    EXPECT_FALSE(a.item(web.id).dirty);
    EXPECT_EQ(a.c().lastSyncedAt(), syncedBefore) << "not everything is in step";

    // The other device gets what went out, and its own change comes back.
    awaitTask(b.c().saveHost(newHost(QStringLiteral("db"))));
    b.sync();
    EXPECT_FALSE(b.c().syncError().has_value());
    EXPECT_EQ(labels(b.c().hosts()), (QStringList{"db", "web"}));
    const Host logs =
        awaitTask(a.c().saveHost(large(QStringLiteral("00000000-0000-4000-8000-000000000002"), "logs")));
    a.sync();
    EXPECT_EQ(labels(a.c().hosts()), (QStringList{"build-agent", "db", "logs", "web"}));
    EXPECT_EQ(
        a.c().syncError(),
        QStringLiteral("\u201Cbuild-agent\u201D and \u201Clogs\u201D are too large to sync and stay on this "
                       "device only."));

    // Made small again, they go out.
    for (Host h : {agent, logs}) {
        h.tags.clear();
        awaitTask(a.c().saveHost(h));
    }
    a.sync();
    EXPECT_FALSE(a.c().syncError().has_value());
    EXPECT_TRUE(a.store().dirtyItems().isEmpty());
    EXPECT_NE(a.c().lastSyncedAt(), syncedBefore);
    b.sync();
    EXPECT_EQ(labels(b.c().hosts()), (QStringList{"build-agent", "db", "logs", "web"}));
}

// ---- Records too large for the sync service ----------------------------------------

// The service refuses an item whose cipher text is longer than 128 KiB, and a refused
// push would stop every later run before its pull. A record that large is refused when
// it is saved, before anything is stored; one exactly at the limit goes through.
TEST_F(VaultOperations, RecordsTooLargeToSyncAreRefusedWhenSaved) {
    const Host kept = awaitTask(c().saveHost(newHost(QStringLiteral("kept"))));
    const qsizetype limit = SyncApi::MaxItemCipherLength;
    ASSERT_EQ(limit % 4, 0);
    const qsizetype plainAtLimit = limit / 4 * 3; // Base64 of this many bytes fills the limit
    const struct {
        qsizetype plainBytes;
        bool saved;
    } cases[] = {{plainAtLimit, true}, {plainAtLimit + 1, false}, {4 * plainAtLimit, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.plainBytes);
        // The label fills the record up to the size wanted; saveHost stamps both times
        // with the clock's value.
        Host host = newHost(QString());
        host.createdAt = host.updatedAt = clock.nowMillis();
        host.label = QString(k.plainBytes - dumpCompactBytes(host.toJson()).size(), QLatin1Char('x'));
        ASSERT_EQ(dumpCompactBytes(host.toJson()).size(), k.plainBytes);
        const QList<Host> before = c().hosts();
        const int storedBefore = int(device->store().allItems().size());
        if (k.saved) {
            awaitTask(c().saveHost(host));
            EXPECT_EQ(device->item(host.id).cipher.size(), limit);
        } else {
            try {
                awaitTask(c().saveHost(host));
                ADD_FAILURE() << "saved";
            } catch (const VelmorError& e) {
                const qsizetype cipherLength = (k.plainBytes + 2) / 3 * 4;
                EXPECT_EQ(e.message(), QStringLiteral("This item is too large to sync: encrypted, it takes %1 "
                                                      "KiB; the sync server accepts at most 128 KiB per item.")
                                           .arg((cipherLength + 1023) / 1024));
            }
            EXPECT_EQ(device->store().allItems().size(), storedBefore);
            EXPECT_EQ(labels(c().hosts()), labels(before));
        }
        // Sync goes on: the server takes everything that was stored.
        device->sync();
        EXPECT_FALSE(c().syncError().has_value()) << c().syncError().value_or(QString()).toStdString();
        EXPECT_TRUE(device->store().dirtyItems().isEmpty());
    }

    // An edit that would grow a stored record past the limit leaves the stored one as it was.
    const StoredItem stored = device->item(kept.id);
    Host grown = kept;
    grown.label = QString(limit, QLatin1Char('y'));
    EXPECT_THROW(awaitTask(c().saveHost(grown)), VelmorError);
    EXPECT_EQ(device->item(kept.id).cipher, stored.cipher);
    EXPECT_TRUE(c().hosts().contains(kept));
}
