#include "common/errors.h"
#include "crypto/crypto_service.h"
#include "support/await_task.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>

using namespace velmor;

namespace {

const CryptoService crypto;

QByteArray key(char fill) {
    return QByteArray(32, fill);
}

KdfParams pbkdf2Params(const QByteArray& salt, qint64 iterations, const QString& algorithm = "pbkdf2") {
    return {algorithm, encodeBase64(salt), 0, iterations, 1};
}

// Seals arbitrary bytes the way encryptJson seals JSON text, to reach the checks that
// run after the tag is accepted.
EncryptedBlob sealRaw(const QByteArray& plain, const QByteArray& k, const QByteArray& aad) {
    const QByteArray nonce(12, '\x07');
    QByteArray out(plain.size(), '\0');
    QByteArray tag(16, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int len = 0;
    auto u = [](const QByteArray& b) {
        return reinterpret_cast<const unsigned char*>(b.constData());
    };
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(k), u(nonce));
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), int(aad.size()));
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u(plain),
                      int(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    return {encodeBase64(out), encodeBase64(nonce), encodeBase64(tag)};
}

QString flipBit(const QString& base64, int bit) {
    QByteArray b = decodeBase64Strict(base64);
    b[bit / 8] = char(b[bit / 8] ^ (1 << (bit % 8)));
    return encodeBase64(b);
}

Json hostRecord() {
    return Json::parse(
        R"({"id":"0b7c","label":"web","address":"10.0.0.5","port":22,"username":"deploy",)"
        R"("identityId":null,"tags":["prod"],"alwaysConnected":false,"createdAt":1,"updatedAt":2})");
}

} // namespace

// RFC 7914 section 11 (PBKDF2-HMAC-SHA-256); the master key is the first 32 bytes.
TEST(CryptoService, Pbkdf2MatchesPublishedVectors) {
    struct Case {
        const char* password;
        const char* salt;
        qint64 iterations;
        const char* algorithm;
        const char* hex;
    };
    const Case cases[] = {
        {"passwd", "salt", 1, "pbkdf2", "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"Password", "NaCl", 80000, "pbkdf2",
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
        // Any algorithm other than "argon2id" selects PBKDF2.
        {"passwd", "salt", 1, "PBKDF2", "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"passwd", "salt", 1, "scrypt", "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"passwd", "salt", 1, "Argon2id", "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const QByteArray mk =
            crypto.deriveMasterKeyBlocking(c.password, pbkdf2Params(c.salt, c.iterations, c.algorithm));
        EXPECT_EQ(mk.toHex(), QByteArray(c.hex));
    }
}

// RFC 5869 appendix A, test case 3: empty salt and info, first 32 bytes of the OKM.
TEST(CryptoService, HkdfStepMatchesRfc5869TestCase3) {
    EXPECT_EQ(crypto.hkdf(QByteArray(22, '\x0b'), "").toHex(),
              QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"));
}

TEST(CryptoService, Argon2idMatchesReferenceVector) {
    // Reference implementation's own vector: t=2, m=64 MiB, p=1, "password"/"somesalt".
    const KdfParams p{"argon2id", encodeBase64("somesalt"), 65536, 2, 1};
    EXPECT_EQ(crypto.deriveMasterKeyBlocking("password", p).toHex(),
              QByteArray("09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"));
    // Lanes are part of the result; more lanes than threads still derive.
    const KdfParams one{"argon2id", encodeBase64("somesalt"), 64, 1, 1};
    const KdfParams many{"argon2id", encodeBase64("somesalt"), 64, 1, 8};
    EXPECT_NE(crypto.deriveMasterKeyBlocking("pw", one), crypto.deriveMasterKeyBlocking("pw", many));
    EXPECT_EQ(crypto.deriveMasterKeyBlocking("pw", many).size(), 32);
}

TEST(CryptoService, RefusesParametersBelowMinimumsBeforeAnyWork) {
    const QString salt = encodeBase64("somesalt");
    struct Case {
        KdfParams params;
        const char* message;
    };
    const Case cases[] = {
        {{"argon2id", salt, 64, 1, 0}, "parallelism must be at least 1"},
        {{"argon2id", salt, 15, 1, 2}, "memory must be at least 8 KiB per lane"},
        {{"argon2id", salt, 0, 3, 1}, "memory must be at least 8 KiB per lane"},
        {{"argon2id", salt, 64, 0, 1}, "iterations must be at least 1"},
        {{"argon2id", salt, 64, 1, std::numeric_limits<qint64>::max()}, "memory must be at least"},
        {{"pbkdf2", salt, 0, 0, 1}, "iterations must be at least 1"},
        {KdfParams::fromJson(Json::parse(R"({"salt":"c2FsdA==","iterations":3})")),
         "memory must be at least"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // The refusal comes from the coroutine itself, before a worker is started.
            test::awaitTask(crypto.deriveMasterKey("pw", c.params));
            ADD_FAILURE() << "derivation was not refused";
        } catch (const ArgumentError& e) {
            EXPECT_TRUE(e.message().contains(c.message)) << e.what();
        }
        EXPECT_THROW(crypto.deriveMasterKeyBlocking("pw", c.params), ArgumentError);
    }
    // A salt that is not Base64 fails as a format error.
    EXPECT_THROW(test::awaitTask(crypto.deriveMasterKey("pw", {"pbkdf2", "c2FsdA", 0, 1, 1})), FormatError);
}

TEST(CryptoService, DerivationKeepsTheEventLoopRunning) {
    QTimer ticker;
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    QElapsedTimer elapsed;
    elapsed.start();
    const QByteArray mk =
        test::awaitTask(crypto.deriveMasterKey("correct horse", pbkdf2Params("salt", 600000)));
    const qint64 ms = elapsed.elapsed();
    ticker.stop();
    EXPECT_EQ(mk, crypto.deriveMasterKeyBlocking("correct horse", pbkdf2Params("salt", 600000)));
    // A blocked loop would deliver at most one coalesced tick; a free one about ms / 10.
    EXPECT_GE(ticks, 5) << "derivation took " << ms << " ms";
    EXPECT_GE(ticks, ms / 10 / 4) << "derivation took " << ms << " ms";
}

TEST(CryptoService, DerivedKeysHaveTheirForms) {
    const QByteArray mk = crypto.deriveMasterKeyBlocking("pw", pbkdf2Params("salt", 1));
    const QString auth = crypto.deriveAuthKey(mk);
    EXPECT_EQ(auth.size(), 44);
    EXPECT_TRUE(auth.endsWith('='));
    EXPECT_EQ(decodeBase64Strict(auth), crypto.hkdf(mk, "velmor-auth-v1"));
    EXPECT_EQ(crypto.deriveWrapKey(mk), crypto.hkdf(mk, "velmor-wrap-v1"));
    EXPECT_NE(crypto.deriveWrapKey(mk), decodeBase64Strict(auth));
    for (int i = 0; i < 20; ++i) {
        const QString salt = crypto.randomBase64();
        EXPECT_EQ(salt.size(), 24);
        EXPECT_TRUE(salt.endsWith("=="));
    }
    EXPECT_EQ(crypto.randomBytes(0).size(), 0);
    EXPECT_EQ(crypto.randomBytes(77).size(), 77);
    EXPECT_NE(crypto.randomBytes(32), crypto.randomBytes(32));
}

TEST(CryptoService, RefusesKeysOfTheWrongLength) {
    const QByteArray shortKey(16, 'k');
    const Json obj = hostRecord();
    const std::function<void()> calls[] = {
        [&] { crypto.deriveAuthKey(shortKey); },
        [&] { crypto.deriveWrapKey(shortKey); },
        [&] { crypto.wrapVaultKey(shortKey, key('w')); },
        [&] { crypto.wrapVaultKey(key('v'), shortKey); },
        [&] { crypto.unwrapVaultKey(crypto.wrapVaultKey(key('v'), key('w')), shortKey); },
        [&] { crypto.encryptJson(obj, shortKey, "id"); },
        [&] { crypto.decryptJson(crypto.encryptJson(obj, key('v'), "id"), shortKey, "id"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a 16-byte key was accepted";
        } catch (const ArgumentError& e) {
            EXPECT_TRUE(e.message().contains("expected 32 bytes, given 16")) << e.what();
        }
    }
}

TEST(CryptoService, WrapsAndUnwrapsTheVaultKey) {
    const QByteArray vaultKey = crypto.randomBytes(32);
    const WrappedKey w = crypto.wrapVaultKey(vaultKey, key('w'));
    EXPECT_EQ(decodeBase64Strict(w.cipher).size(), 32);
    EXPECT_EQ(decodeBase64Strict(w.nonce).size(), 12);
    EXPECT_EQ(decodeBase64Strict(w.mac).size(), 16);
    EXPECT_EQ(crypto.unwrapVaultKey(w, key('w')), vaultKey);
    EXPECT_EQ(crypto.unwrapVaultKey(WrappedKey::fromJson(w.toJson()), key('w')), vaultKey);
    EXPECT_THROW(crypto.unwrapVaultKey(w, key('x')), AuthenticationError);
    EXPECT_THROW(crypto.unwrapVaultKey({w.cipher, w.nonce, flipBit(w.mac, 3)}, key('w')),
                 AuthenticationError);
    EXPECT_THROW(crypto.unwrapVaultKey({w.cipher, w.nonce, "bad"}, key('w')), FormatError);
}

TEST(CryptoService, SealingUsesFreshNoncesAndOpensToTheSameObject) {
    const Json obj = hostRecord();
    const EncryptedBlob a = crypto.encryptJson(obj, key('v'), "id-1");
    const EncryptedBlob b = crypto.encryptJson(obj, key('v'), "id-1");
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.cipher, b.cipher);
    EXPECT_EQ(decodeBase64Strict(a.cipher).size(), qsizetype(dumpCompact(obj).size()));
    EXPECT_EQ(decodeBase64Strict(a.mac).size(), 16);
    EXPECT_EQ(dumpCompact(crypto.decryptJson(a, key('v'), "id-1")), dumpCompact(obj));
    EXPECT_EQ(dumpCompact(crypto.decryptJson(b, key('v'), "id-1")), dumpCompact(obj));
    EXPECT_EQ(dumpCompact(a.toJson()), "{\"cipher\":\"" + toStd(a.cipher) + "\",\"nonce\":\"" +
                                           toStd(a.nonce) + "\",\"mac\":\"" + toStd(a.mac) + "\"}");
    // Empty objects and non-ASCII texts survive too.
    const Json other = Json::parse(R"({"label":"Büro ☕ 𝄞"})");
    EXPECT_EQ(crypto.decryptJson(crypto.encryptJson(other, key('v'), "é"), key('v'), "é"), other);
    EXPECT_EQ(crypto.decryptJson(crypto.encryptJson(Json::object(), key('v'), ""), key('v'), ""),
              Json::object());
    EXPECT_THROW(crypto.encryptJson(Json::array(), key('v'), "id"), ArgumentError);
}

TEST(CryptoService, OpeningFailsForAnyAlteration) {
    const EncryptedBlob blob = crypto.encryptJson(hostRecord(), key('v'), "id-1");
    EXPECT_THROW(crypto.decryptJson(blob, key('v'), "id-2"), AuthenticationError);
    EXPECT_THROW(crypto.decryptJson(blob, key('w'), "id-1"), AuthenticationError);
    EXPECT_THROW(crypto.decryptJson({blob.cipher, blob.nonce, ""}, key('v'), "id-1"), AuthenticationError);
    EXPECT_THROW(crypto.decryptJson({blob.cipher, "AAAA", blob.mac}, key('v'), "id-1"), AuthenticationError);
    EXPECT_THROW(crypto.decryptJson({blob.cipher + "!", blob.nonce, blob.mac}, key('v'), "id-1"),
                 FormatError);
    int tried = 0;
    for (QString EncryptedBlob::*field :
         {&EncryptedBlob::cipher, &EncryptedBlob::nonce, &EncryptedBlob::mac}) {
        const int bits = int(decodeBase64Strict(blob.*field).size()) * 8;
        for (int bit = 0; bit < bits; ++bit, ++tried) {
            EncryptedBlob altered = blob;
            altered.*field = flipBit(blob.*field, bit);
            EXPECT_THROW(crypto.decryptJson(altered, key('v'), "id-1"), AuthenticationError) << bit;
        }
    }
    EXPECT_GT(tried, 1000);
}

TEST(CryptoService, OpenedPlaintextMustBeUtf8JsonObject) {
    const char* bad[] = {"[1,2]", "\"text\"", "{\"a\":1", "{\"a\":\"\xff\"}", "\xef\xbb\xbf{}", "", "{} {}"};
    for (const char* plain : bad) {
        SCOPED_TRACE(plain);
        EXPECT_THROW(crypto.decryptJson(sealRaw(plain, key('v'), "id"), key('v'), "id"), FormatError);
    }
    EXPECT_EQ(crypto.decryptJson(sealRaw(R"({"a":1})", key('v'), "id"), key('v'), "id"),
              Json::parse(R"({"a":1})"));
}

TEST(KdfParams, JsonAcceptanceTable) {
    struct Case {
        const char* json;
        bool readable;
        KdfParams expected;
    };
    const Case cases[] = {
        {R"({"salt":"c2FsdA==","iterations":3})", true, {"argon2id", "c2FsdA==", 0, 3, 1}},
        {R"({"algorithm":"pbkdf2","salt":"s","memory":0,"iterations":600000,"parallelism":1})",
         true,
         {"pbkdf2", "s", 0, 600000, 1}},
        {R"({"algorithm":"argon2id","salt":"s","memory":65536.9,"iterations":3.5,"parallelism":4e0})",
         true,
         {"argon2id", "s", 65536, 3, 4}},
        {R"({"algorithm":null,"salt":"s","memory":null,"iterations":1,"parallelism":null})",
         true,
         {"argon2id", "s", 0, 1, 1}},
        {R"({"salt":"s","iterations":-2.7})", true, {"argon2id", "s", 0, -2, 1}},
        {R"({"salt":"s","iterations":1,"extra":[{}]})", true, {"argon2id", "s", 0, 1, 1}},
        {R"({"iterations":3})", false, {}},
        {R"({"salt":"s"})", false, {}},
        {R"({"salt":5,"iterations":3})", false, {}},
        {R"({"salt":"s","iterations":"3"})", false, {}},
        {R"({"salt":"s","iterations":3,"memory":"64"})", false, {}},
        {R"({"salt":"s","iterations":3,"parallelism":true})", false, {}},
        {R"({"algorithm":1,"salt":"s","iterations":3})", false, {}},
        {R"(["salt","iterations"])", false, {}},
        {R"(null)", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.readable)
            EXPECT_EQ(KdfParams::fromJson(Json::parse(c.json)), c.expected);
        else
            EXPECT_THROW(KdfParams::fromJson(Json::parse(c.json)), TypeError);
    }
    const KdfParams p{"pbkdf2", "c2FsdA==", 0, 600000, 1};
    EXPECT_EQ(dumpCompact(p.toJson()),
              R"({"algorithm":"pbkdf2","salt":"c2FsdA==","memory":0,"iterations":600000,"parallelism":1})");
    EXPECT_EQ(KdfParams::fromJson(p.toJson()), p);
    EXPECT_TRUE(KdfParams({"argon2id", "", 0, 0, 1}).isArgon2());
    EXPECT_FALSE(KdfParams({"Argon2id", "", 0, 0, 1}).isArgon2());
}

TEST(WrappedKey, JsonAcceptanceTable) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"cipher":"a","nonce":"b","mac":"c"})", true},
        {R"({"mac":"c","nonce":"b","cipher":"a","more":1})", true},
        {R"({"cipher":"a","nonce":"b"})", false},
        {R"({"cipher":"a","nonce":"b","mac":null})", false},
        {R"({"cipher":"a","nonce":2,"mac":"c"})", false},
        {R"({"cipher":["a"],"nonce":"b","mac":"c"})", false},
        {R"("cipher")", false},
    };
    for (const auto& [json, readable] : cases) {
        SCOPED_TRACE(json);
        if (readable) {
            const WrappedKey w = WrappedKey::fromJson(Json::parse(json));
            EXPECT_EQ(w, (WrappedKey{"a", "b", "c"}));
            EXPECT_EQ(dumpCompact(w.toJson()), R"({"cipher":"a","nonce":"b","mac":"c"})");
        } else {
            EXPECT_THROW(WrappedKey::fromJson(Json::parse(json)), TypeError);
        }
    }
}
