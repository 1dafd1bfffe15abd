#include "crypto/crypto_service.h"

#include "common/errors.h"
#include "crypto/openssl_thread.h"

#include <QCoro/QCoroFuture>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <argon2.h>
#include <exception>
#include <limits>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace velmor {

// ---- JSON forms -------------------------------------------------------------------

Json KdfParams::toJson() const {
    Json j = Json::object();
    j["algorithm"] = toStd(algorithm);
    j["salt"] = toStd(salt);
    j["memory"] = memory;
    j["iterations"] = iterations;
    j["parallelism"] = parallelism;
    return j;
}

KdfParams KdfParams::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError("Key derivation parameters must be a JSON object");
    KdfParams p;
    p.algorithm = optionalText(json, "algorithm").value_or(QStringLiteral("argon2id"));
    p.salt = requiredText(json, "salt");
    p.memory = optionalInteger(json, "memory").value_or(0);
    p.iterations = requiredInteger(json, "iterations");
    p.parallelism = optionalInteger(json, "parallelism").value_or(1);
    return p;
}

namespace {

Json sealedJson(const QString& cipher, const QString& nonce, const QString& mac) {
    Json j = Json::object();
    j["cipher"] = toStd(cipher);
    j["nonce"] = toStd(nonce);
    j["mac"] = toStd(mac);
    return j;
}

} // namespace

Json EncryptedBlob::toJson() const {
    return sealedJson(cipher, nonce, mac);
}

Json WrappedKey::toJson() const {
    return sealedJson(cipher, nonce, mac);
}

WrappedKey WrappedKey::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError("A wrapped key must be a JSON object");
    return {requiredText(json, "cipher"), requiredText(json, "nonce"), requiredText(json, "mac")};
}

// ---- primitives -------------------------------------------------------------------

namespace {

constexpr int KeyLength = CryptoService::KeyLength;
constexpr int NonceLength = CryptoService::NonceLength;
constexpr int TagLength = CryptoService::TagLength;

void requireKey(const QByteArray& key, const char* what) {
    if (key.size() != KeyLength)
        throw ArgumentError(QStringLiteral("Invalid %1 length: expected %2 bytes, given %3")
                                .arg(QLatin1String(what))
                                .arg(KeyLength)
                                .arg(key.size()));
}

[[noreturn]] void failCrypto(const char* what) {
    throw StateError(QStringLiteral("Cryptographic failure: %1").arg(QLatin1String(what)));
}

const unsigned char* bytes(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}
unsigned char* bytes(QByteArray& b) {
    return reinterpret_cast<unsigned char*>(b.data());
}

// Clears secret bytes when they go out of scope.
struct Wipe {
    QByteArray& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), static_cast<size_t>(b.size())); }
};

// The one AES-256-GCM implementation every sealing shares: fetched once, never
// modified afterwards, so it is safe to use from several threads.
const EVP_CIPHER* aes() {
    static const EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!c)
            failCrypto("AES-256-GCM is not available");
        return c;
    }();
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One cipher context per thread, set up afresh (key and nonce) for every sealing; it
// never carries anything from one use to the next that matters.
EVP_CIPHER_CTX* cipherContext() {
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        failCrypto("could not allocate a cipher context");
    return ctx.get();
}

struct Sealed {
    QByteArray cipher;
    QByteArray nonce;
    QByteArray tag;
};

Sealed gcmSeal(const QByteArray& plain, const QByteArray& key, const QByteArray& aad, QByteArray nonce) {
    EVP_CIPHER_CTX* ctx = cipherContext();
    if (EVP_EncryptInit_ex2(ctx, aes(), bytes(key), bytes(nonce), nullptr) != 1)
        failCrypto("could not start AES-256-GCM");
    int len = 0;
    if (!aad.isEmpty() && EVP_EncryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
        failCrypto("AES-256-GCM associated data");
    Sealed out{QByteArray(plain.size(), Qt::Uninitialized), std::move(nonce), QByteArray(TagLength, '\0')};
    int written = 0;
    if (!plain.isEmpty() &&
        EVP_EncryptUpdate(ctx, bytes(out.cipher), &written, bytes(plain), int(plain.size())) != 1)
        failCrypto("AES-256-GCM encryption");
    if (EVP_EncryptFinal_ex(ctx, bytes(out.cipher) + written, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TagLength, out.tag.data()) != 1)
        failCrypto("AES-256-GCM tag");
    return out;
}

QByteArray gcmOpen(const QByteArray& cipher, const QByteArray& key, const QByteArray& aad,
                   const QByteArray& nonce, QByteArray tag, const char* failure) {
    if (nonce.size() != NonceLength || tag.size() != TagLength)
        throw AuthenticationError(failure);
    EVP_CIPHER_CTX* ctx = cipherContext();
    if (EVP_DecryptInit_ex2(ctx, aes(), bytes(key), bytes(nonce), nullptr) != 1)
        failCrypto("could not start AES-256-GCM");
    int len = 0;
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
        failCrypto("AES-256-GCM associated data");
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int written = 0;
    if (!cipher.isEmpty() &&
        EVP_DecryptUpdate(ctx, bytes(plain), &written, bytes(cipher), int(cipher.size())) != 1)
        failCrypto("AES-256-GCM decryption");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TagLength, tag.data()) != 1)
        failCrypto("AES-256-GCM tag");
    // OpenSSL compares the tag in constant time.
    if (EVP_DecryptFinal_ex(ctx, bytes(plain) + written, &len) != 1) {
        OPENSSL_cleanse(plain.data(), size_t(plain.size()));
        throw AuthenticationError(failure);
    }
    return plain;
}

QByteArray secureRandom(int count) {
    if (count < 0)
        throw ArgumentError(QStringLiteral("Cannot produce %1 random bytes").arg(count));
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        failCrypto("the secure random source failed");
    return out;
}

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, qint64 iterations) {
    if (iterations < 1)
        throw ArgumentError(QStringLiteral("PBKDF2 iterations must be at least 1, given %1").arg(iterations));
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr),
                                                          EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                  EVP_KDF_CTX_free);
    if (!ctx)
        failCrypto("PBKDF2 is not available");
    uint64_t iter = static_cast<uint64_t>(iterations);
    int noLowerBounds = 1; // no SP 800-132 floors: the iteration count and salt come from the account
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.constData()),
                                          size_t(password.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                          size_t(salt.size())),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBounds),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(KeyLength, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), bytes(out), size_t(out.size()), params) != 1)
        failCrypto("PBKDF2 derivation failed");
    return out;
}

// Refuses parameters below RFC 9106's minimums, and those libargon2 cannot represent.
void checkArgon2(const KdfParams& p) {
    if (p.parallelism < 1)
        throw ArgumentError(
            QStringLiteral("Argon2id parallelism must be at least 1, given %1").arg(p.parallelism));
    // memory < 8 * parallelism, without overflowing for huge values.
    if (p.memory < 0 || p.memory / 8 < p.parallelism)
        throw ArgumentError(
            QStringLiteral("Argon2id memory must be at least 8 KiB per lane (%1 KiB), given %2 KiB")
                .arg(p.parallelism <= std::numeric_limits<qint64>::max() / 8 ? p.parallelism * 8 : 0)
                .arg(p.memory));
    if (p.iterations < 1)
        throw ArgumentError(
            QStringLiteral("Argon2id iterations must be at least 1, given %1").arg(p.iterations));
    if (p.parallelism > ARGON2_MAX_LANES || p.memory > qint64(ARGON2_MAX_MEMORY) ||
        p.iterations > qint64(ARGON2_MAX_TIME))
        throw ArgumentError("Argon2id parameters are too large");
}

QByteArray argon2id(const QByteArray& password, QByteArray salt, const KdfParams& p) {
    checkArgon2(p);
    QByteArray out(KeyLength, Qt::Uninitialized);
    QByteArray pwd = password; // libargon2 takes non-const pointers; never written with flags 0
    Wipe wipePwd{pwd};
    argon2_context ctx{};
    ctx.out = bytes(out);
    ctx.outlen = KeyLength;
    ctx.pwd = bytes(pwd);
    ctx.pwdlen = uint32_t(pwd.size());
    ctx.salt = bytes(salt);
    ctx.saltlen = uint32_t(salt.size());
    ctx.t_cost = uint32_t(p.iterations);
    ctx.m_cost = uint32_t(p.memory);
    ctx.lanes = uint32_t(p.parallelism);
    // Threads only change the speed, never the result: no more than the machine has.
    ctx.threads = uint32_t(std::min<qint64>(p.parallelism, std::max(1, QThread::idealThreadCount())));
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK)
        throw ArgumentError(
            QStringLiteral("Argon2id failed: %1").arg(QString::fromUtf8(argon2_error_message(rc))));
    return out;
}

QByteArray deriveBlocking(const QByteArray& password, const QByteArray& salt, const KdfParams& params) {
    return params.isArgon2() ? argon2id(password, salt, params) : pbkdf2(password, salt, params.iterations);
}

} // namespace

// ---- CryptoService ----------------------------------------------------------------

QByteArray CryptoService::deriveMasterKeyBlocking(const QString& password, const KdfParams& params) const {
    if (params.isArgon2())
        checkArgon2(params);
    const QByteArray salt = decodeBase64Strict(params.salt);
    QByteArray pwd = password.toUtf8();
    Wipe wipe{pwd};
    return deriveBlocking(pwd, salt, params);
}

QCoro::Task<QByteArray> CryptoService::deriveMasterKey(QString password, KdfParams params) const {
    // Everything that can be refused is refused here, before the worker starts.
    if (params.isArgon2())
        checkArgon2(params);
    else if (params.iterations < 1)
        throw ArgumentError(
            QStringLiteral("PBKDF2 iterations must be at least 1, given %1").arg(params.iterations));
    QByteArray salt = decodeBase64Strict(params.salt);
    struct Outcome {
        QByteArray key;
        std::exception_ptr error;
    };
    // The worker captures copies only: the service (or its owner) may be gone before it ends.
    // The password bytes live only inside the worker, which wipes them.
    // A named future: GCC 12 destroys temporaries of a co_await full-expression twice.
    QFuture<Outcome> work = QtConcurrent::run([password, salt, params] {
        QByteArray pwd = password.toUtf8();
        Wipe wipe{pwd};
        const OpenSslThreadRelease release;
        try {
            return Outcome{deriveBlocking(pwd, salt, params), nullptr};
        } catch (...) {
            return Outcome{{}, std::current_exception()};
        }
    });
    const Outcome outcome = co_await work;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return outcome.key;
}

QByteArray CryptoService::hkdf(const QByteArray& masterKey, const QString& label) const {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                  EVP_KDF_CTX_free);
    if (!ctx)
        failCrypto("HKDF is not available");
    QByteArray info = label.toUtf8();
    char digest[] = "SHA256";
    // No salt parameter: RFC 5869 then uses a string of HashLen zeros, the same HMAC key
    // as the empty salt.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(masterKey.constData()),
                                          size_t(masterKey.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(KeyLength, Qt::Uninitialized);
    if (EVP_KDF_derive(ctx.get(), bytes(out), size_t(out.size()), params) != 1)
        failCrypto("HKDF derivation failed");
    return out;
}

QString CryptoService::deriveAuthKey(const QByteArray& masterKey) const {
    requireKey(masterKey, "master key");
    return encodeBase64(hkdf(masterKey, QStringLiteral("velmor-auth-v1")));
}

QByteArray CryptoService::deriveWrapKey(const QByteArray& masterKey) const {
    requireKey(masterKey, "master key");
    return hkdf(masterKey, QStringLiteral("velmor-wrap-v1"));
}

WrappedKey CryptoService::wrapVaultKey(const QByteArray& vaultKey, const QByteArray& wrapKey) const {
    requireKey(vaultKey, "vault key");
    requireKey(wrapKey, "wrap key");
    const Sealed s = gcmSeal(vaultKey, wrapKey, {}, secureRandom(NonceLength));
    return {encodeBase64(s.cipher), encodeBase64(s.nonce), encodeBase64(s.tag)};
}

QByteArray CryptoService::unwrapVaultKey(const WrappedKey& wrapped, const QByteArray& wrapKey) const {
    requireKey(wrapKey, "wrap key");
    return gcmOpen(decodeBase64Strict(wrapped.cipher), wrapKey, {}, decodeBase64Strict(wrapped.nonce),
                   decodeBase64Strict(wrapped.mac),
                   "The vault key could not be unwrapped: wrong key or damaged data");
}

EncryptedBlob CryptoService::encryptJson(const Json& object, const QByteArray& vaultKey,
                                         const QString& associatedText) const {
    requireKey(vaultKey, "vault key");
    if (!object.is_object())
        throw ArgumentError("Only a JSON object can be sealed");
    const QByteArray plain = dumpCompactBytes(object);
    const Sealed s = gcmSeal(plain, vaultKey, associatedText.toUtf8(), secureRandom(NonceLength));
    return {encodeBase64(s.cipher), encodeBase64(s.nonce), encodeBase64(s.tag)};
}

Json CryptoService::decryptJson(const EncryptedBlob& blob, const QByteArray& vaultKey,
                                const QString& associatedText) const {
    requireKey(vaultKey, "vault key");
    QByteArray plain = gcmOpen(decodeBase64Strict(blob.cipher), vaultKey, associatedText.toUtf8(),
                               decodeBase64Strict(blob.nonce), decodeBase64Strict(blob.mac),
                               "The item could not be opened: wrong key or damaged data");
    Wipe wipe{plain};
    // The parser accepts only well-formed UTF-8 (inside strings; anything else outside
    // them is a syntax error), so a successful parse is also the UTF-8 check. It would
    // skip a byte-order mark, which sealed text never has.
    Json value = plain.startsWith("\xEF\xBB\xBF")
                     ? Json(Json::value_t::discarded)
                     : Json::parse(plain.constBegin(), plain.constEnd(), nullptr, false);
    if (value.is_discarded())
        throw FormatError("The opened item is not valid UTF-8 JSON");
    if (!value.is_object())
        throw FormatError("The opened item is not a JSON object");
    return value;
}

QByteArray CryptoService::randomBytes(int count) const {
    return secureRandom(count);
}

QString CryptoService::randomBase64() const {
    return encodeBase64(secureRandom(16));
}

} // namespace velmor
