// Prints the cost of master-key derivation and item sealing, each with its ratio to a
// reference measured in the same run.
#include "../bench_timing.h"
#include "crypto/crypto_service.h"
#include "models/host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <vector>

using namespace velmor;

namespace {

using bench::medianMs;

void benchPbkdf2(const CryptoService& crypto) {
    const QString password = QStringLiteral("correct horse battery staple");
    const QByteArray salt = "0123456789abcdef";
    const KdfParams params{"pbkdf2", encodeBase64(salt), 0, 600000, 1};
    const QStringList args = {"kdf",
                              "-keylen",
                              "32",
                              "-kdfopt",
                              "digest:SHA256",
                              "-kdfopt",
                              "pass:" + password,
                              "-kdfopt",
                              "salt:" + QString::fromLatin1(salt),
                              "-kdfopt",
                              "iter:600000",
                              "PBKDF2"};
    QByteArray ours;
    QByteArray theirs;
    // Alternating runs, so that both sides see the same load on a shared machine.
    const int runs = 9;
    std::vector<double> oursTimes;
    std::vector<double> opensslTimes;
    for (int i = 0; i < runs; ++i) {
        oursTimes.push_back(medianMs(1, [&] { ours = crypto.deriveMasterKeyBlocking(password, params); }));
        opensslTimes.push_back(medianMs(1, [&] {
            QProcess p;
            p.start("openssl", args);
            p.waitForFinished(-1);
            theirs = p.readAllStandardOutput().trimmed();
        }));
    }
    std::sort(oursTimes.begin(), oursTimes.end());
    std::sort(opensslTimes.begin(), opensslTimes.end());
    const double oursMs = oursTimes[runs / 2];
    const double opensslMs = opensslTimes[runs / 2];
    const QByteArray oursHex = ours.toHex(':').toUpper();
    std::printf("PBKDF2-HMAC-SHA-256, 600,000 iterations (median of %d)\n", runs);
    std::printf("  velmor  %8.1f ms\n  openssl %8.1f ms (openssl kdf, process included)\n", oursMs,
                opensslMs);
    std::printf("  same key as openssl: %s\n", oursHex == theirs ? "yes" : "NO");
    std::printf("bench pbkdf2_600k: %.1f ms (%.2fx openssl kdf)\n", oursMs, oursMs / opensslMs);
}

std::vector<Host> hosts(int count) {
    std::vector<Host> out;
    for (int i = 0; i < count; ++i) {
        Host h;
        h.id = QStringLiteral("2b1c%1-7d3e-4f6a-9b2c-5e8f1a2b3c4d").arg(i, 4, 10, QLatin1Char('0'));
        h.label = QStringLiteral("server %1").arg(i);
        h.address = QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
        h.port = 22;
        h.username = "deploy";
        h.identityId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
        h.tags = {"prod", "eu-west"};
        h.createdAt = 1700000000000 + i;
        h.updatedAt = 1700000000000 + i;
        out.push_back(h);
    }
    return out;
}

// Bare AES-256-GCM seal and open of the same plaintext and associated data, no JSON and
// no Base64: the floor the sealing path stands on.
void rawSealOpen(const QByteArray& key, const QByteArray& plain, const QByteArray& aad) {
    static const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    unsigned char nonce[12] = {1, 2, 3};
    unsigned char tag[16];
    QByteArray cipher(plain.size(), '\0');
    QByteArray back(plain.size(), '\0');
    auto u = [](const QByteArray& b) {
        return reinterpret_cast<const unsigned char*>(b.constData());
    };
    int len = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex2(c.get(), aes, u(key), nonce, nullptr);
    EVP_EncryptUpdate(c.get(), nullptr, &len, u(aad), int(aad.size()));
    EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, u(plain),
                      int(plain.size()));
    EVP_EncryptFinal_ex(c.get(), nullptr, &len);
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> d(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex2(d.get(), aes, u(key), nonce, nullptr);
    EVP_DecryptUpdate(d.get(), nullptr, &len, u(aad), int(aad.size()));
    EVP_DecryptUpdate(d.get(), reinterpret_cast<unsigned char*>(back.data()), &len, u(cipher),
                      int(cipher.size()));
    EVP_CIPHER_CTX_ctrl(d.get(), EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(d.get(), nullptr, &len) != 1 || back != plain)
        std::abort();
}

void benchSealing(const CryptoService& crypto) {
    const int count = 10000;
    const std::vector<Host> records = hosts(count);
    const QByteArray key = crypto.randomBytes(32);
    std::vector<QByteArray> plains;
    for (const Host& h : records)
        plains.push_back(dumpCompactBytes(h.toJson()));
    const int runs = 5;
    const double oursMs = medianMs(runs, [&] {
        for (const Host& h : records) {
            const EncryptedBlob blob = crypto.encryptJson(h.toJson(), key, h.id);
            if (Host::fromJson(crypto.decryptJson(blob, key, h.id)).id != h.id)
                std::abort();
        }
    });
    const double rawMs = medianMs(runs, [&] {
        for (int i = 0; i < count; ++i)
            rawSealOpen(key, plains[size_t(i)], records[size_t(i)].id.toUtf8());
    });
    const double ours = count / (oursMs / 1000);
    const double raw = count / (rawMs / 1000);
    std::printf("Seal + open of %d host records (JSON, AES-256-GCM, Base64; median of %d)\n", count, runs);
    std::printf("  velmor           %8.1f ms  %10.0f items/s (goal > 50,000)\n", oursMs, ours);
    std::printf("  bare AES-256-GCM %8.1f ms  %10.0f items/s\n", rawMs, raw);
    std::printf("bench seal_open_hosts: %.0f items/s (%.2fx bare AES-256-GCM)\n", ours, ours / raw);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const CryptoService crypto;
    const QStringList only = app.arguments().mid(1); // "pbkdf2", "seal": one part alone
    if (only.isEmpty() || only.contains("pbkdf2"))
        benchPbkdf2(crypto);
    if (only.isEmpty() || only.contains("seal"))
        benchSealing(crypto);
    return 0;
}
