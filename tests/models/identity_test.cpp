#include "common/errors.h"
#include "models/identity.h"
#include "models/vault_kind.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(Identity, ToJsonWritesEveryKeyInOrderWithNulls) {
    Identity i;
    i.id = "i1";
    i.label = "ops";
    i.type = IdentityType::Key;
    i.privateKeyPem = "PEM";
    i.createdAt = 5;
    i.updatedAt = 6;
    EXPECT_EQ(dumpCompact(i.toJson()),
              R"({"id":"i1","label":"ops","type":"key","password":null,"privateKeyPem":"PEM",)"
              R"("passphrase":null,"publicKey":null,"publicKeyFingerprint":null,"createdAt":5,"updatedAt":6})");
    EXPECT_EQ(Identity::fromJson(i.toJson()), i);
}

TEST(Identity, TypeParsing) {
    struct Case {
        const char* json;
        IdentityType type;
    };
    const Case cases[] = {
        {R"({"id":"a","type":"key"})", IdentityType::Key},
        {R"({"id":"a","type":"agent"})", IdentityType::Agent},
        {R"({"id":"a","type":"Agent"})", IdentityType::Password},
        {R"({"id":"a","type":"KEY"})", IdentityType::Password},
        {R"({"id":"a","type":"password"})", IdentityType::Password},
        {R"({"id":"a","type":"other"})", IdentityType::Password},
        {R"({"id":"a"})", IdentityType::Password},
        {R"({"id":"a","type":null})", IdentityType::Password},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Identity::fromJson(Json::parse(c.json)).type, c.type) << c.json;
    EXPECT_THROW(Identity::fromJson(Json::parse(R"({"id":"a","type":1})")), TypeError);
    EXPECT_THROW(Identity::fromJson(Json::parse(R"({"id":"a","password":false})")), TypeError);
    EXPECT_THROW(Identity::fromJson(Json::parse(R"({"id":"a","updatedAt":[]})")), TypeError);
    EXPECT_EQ(parseIdentityType(std::nullopt), IdentityType::Password);
}

TEST(Identity, IsUsable) {
    Identity p;
    p.type = IdentityType::Password;
    EXPECT_FALSE(p.isUsable());
    p.password = "";
    EXPECT_FALSE(p.isUsable());
    p.password = "   ";
    EXPECT_TRUE(p.isUsable());

    Identity k;
    k.type = IdentityType::Key;
    k.password = "secret"; // a password does not make a key identity usable
    EXPECT_FALSE(k.isUsable());
    k.privateKeyPem = " \n\t ";
    EXPECT_FALSE(k.isUsable());
    k.privateKeyPem = "-----BEGIN";
    EXPECT_TRUE(k.isUsable());
}

TEST(Identity, CopyWithCannotClear) {
    Identity i;
    i.id = "a";
    i.publicKey = "ssh-ed25519 AAAA";
    i.publicKeyFingerprint = "SHA256:x";
    const Identity same = i.copyWith({});
    EXPECT_EQ(same, i);
    const Identity changed = i.copyWith({.updatedAt = 9, .publicKey = QString("ssh-rsa B")});
    EXPECT_EQ(changed.publicKey, "ssh-rsa B");
    EXPECT_EQ(changed.publicKeyFingerprint, "SHA256:x");
    EXPECT_EQ(changed.updatedAt, 9);
}

TEST(VaultKind, ParseIsExact) {
    EXPECT_EQ(tryParseVaultKind("host"), VaultKind::Host);
    EXPECT_EQ(tryParseVaultKind("identity"), VaultKind::Identity);
    EXPECT_EQ(tryParseVaultKind("Host"), std::nullopt);
    EXPECT_EQ(tryParseVaultKind(""), std::nullopt);
    EXPECT_EQ(toString(VaultKind::Identity), "identity");
}

TEST(Identity, KeysOfNewerVersionsAreWrittenBackAfterItsOwn) {
    const Json read = Json::parse(R"({"later":[1],"id":"i","label":"l","type":"agent","createdAt":1,"extra":"x"})");
    const Identity i = Identity::fromJson(read);
    EXPECT_EQ(i.type, IdentityType::Agent);
    EXPECT_TRUE(i.isUsable());
    EXPECT_EQ(dumpCompact(i.copyWith({.updatedAt = 9}).toJson()),
              R"({"id":"i","label":"l","type":"agent","password":null,"privateKeyPem":null,)"
              R"("passphrase":null,"publicKey":null,"publicKeyFingerprint":null,"createdAt":1,"updatedAt":9,)"
              R"("later":[1],"extra":"x"})");
}
