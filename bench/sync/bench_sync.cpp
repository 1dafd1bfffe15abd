// First sync of a new device and sign-in time, against velmor-server (SQLite) on
// loopback.
//
// First sync: an account holds N sealed hosts (1,000 and 10,000); a new device signs in
// and its first run pulls, merges, stores and decrypts them all. Measured from the end
// of sign-in to the end of the run, reload included; the reference is pulling the same
// pages through the client with nothing done to them. The 10,000/1,000 ratio shows how
// the run grows (10x is linear).
//
// Sign-in: key derivation (600,000 PBKDF2 iterations, the parameters of every new
// account) against OpenSSL's own `openssl kdf` with the same parameters, and the two
// requests of an unlock (parameters, login) against a bare GET /healthz round trip.
//
// Each figure is the median of a few runs. Ends with one line per figure:
//   bench <name>: <value> <unit> (<ratio>x <reference>)
#include "controller/app_controller.h"
#include "crypto/crypto_service.h"
#include "models/host.h"
#include "support/await_task.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"

#include "../bench_timing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace velmor;
using velmor::test::awaitTask;
using velmor::test::ServerFixture;
using velmor::test::waitUntil;

namespace {

using velmor::bench::median;

const QString kPassword = QStringLiteral("bench master password");
constexpr int kRuns = 3;

double timeMs(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

KdfParams newAccountParams(const CryptoService& crypto) {
    return KdfParams{QStringLiteral("pbkdf2"), crypto.randomBase64(), 0, 600000, 1};
}

// Creates an account holding `count` sealed hosts; returns its token.
QString seedAccount(const QString& url, const QString& email, int count) {
    CryptoService crypto;
    const KdfParams kdf = newAccountParams(crypto);
    const QByteArray master = crypto.deriveMasterKeyBlocking(kPassword, kdf);
    const QByteArray vaultKey = crypto.randomBytes(32);
    SyncApi api(url);
    const DeviceInfo seeder{QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("Seeder"),
                            QStringLiteral("linux")};
    const AuthResponse auth =
        awaitTask(api.registerAccount(email, crypto.deriveAuthKey(master), kdf,
                                      crypto.wrapVaultKey(vaultKey, crypto.deriveWrapKey(master)), seeder));
    api.setToken(auth.token);

    HlcClock clock(seeder.id, std::nullopt);
    QList<StoredItem> batch;
    for (int i = 0; i < count; ++i) {
        Host host;
        host.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        host.label = QStringLiteral("server-%1.example.test").arg(i, 5, 10, QLatin1Char('0'));
        host.address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
        host.username = QStringLiteral("deploy");
        host.tags = {QStringLiteral("bench"), QStringLiteral("rack-%1").arg(i % 40)};
        host.createdAt = host.updatedAt = 1700000000000 + i;
        const EncryptedBlob blob = crypto.encryptJson(host.toJson(), vaultKey, host.id);
        StoredItem item;
        item.id = host.id;
        item.cipher = blob.cipher;
        item.nonce = blob.nonce;
        item.mac = blob.mac;
        item.hlc = clock.tick().encode();
        item.updatedAt = host.updatedAt;
        batch.append(item);
        if (batch.size() == 200 || i == count - 1) {
            awaitTask(api.push(batch));
            batch.clear();
        }
    }
    return auth.token;
}

struct FirstSync {
    double signInMs = 0;
    double syncMs = 0;
};

// A new device (empty folder) signs in; its first run pulls the whole account.
FirstSync firstSync(const QString& url, const QString& email, int expected) {
    QTemporaryDir dir;
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.defaultServerUrl = url;
    options.syncDebounceMs = 3600 * 1000;
    options.autoSyncIntervalMs = 3600 * 1000;
    AppController controller(std::move(options));
    awaitTask(controller.initialize());

    FirstSync result;
    result.signInMs = timeMs([&] { awaitTask(controller.unlock(email, kPassword, url)); });
    if (!controller.isUnlocked()) {
        std::fprintf(stderr, "bench sync: sign-in failed: %s\n",
                     qPrintable(controller.error().value_or(QString())));
        std::exit(1);
    }
    result.syncMs = timeMs([&] { waitUntil([&] { return !controller.syncing(); }, 300000); });
    if (controller.syncError() || controller.hosts().size() != qsizetype(expected)) {
        std::fprintf(stderr, "bench sync: first sync failed: %s (%lld hosts)\n",
                     qPrintable(controller.syncError().value_or(QString())),
                     qlonglong(controller.hosts().size()));
        std::exit(1);
    }
    controller.dispose();
    return result;
}

// The pages alone: the same pulls through the client, nothing merged or stored.
double rawPull(const QString& url, const QString& token, int expected) {
    SyncApi api(url);
    api.setToken(token);
    int items = 0;
    const double ms = timeMs([&] {
        qint64 cursor = 0;
        for (;;) {
            const PullPage page = awaitTask(api.pull(cursor));
            items += int(page.items.size());
            cursor = page.cursor;
            if (!page.hasMore)
                break;
        }
    });
    if (items != expected) {
        std::fprintf(stderr, "bench sync: raw pull saw %d items, expected %d\n", items, expected);
        std::exit(1);
    }
    return ms;
}

double opensslKdfMs(const KdfParams& kdf) {
    QProcess openssl;
    const double ms = timeMs([&] {
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("kdf"), QStringLiteral("-keylen"), QStringLiteral("32"),
                       QStringLiteral("-kdfopt"), QStringLiteral("digest:SHA256"), QStringLiteral("-kdfopt"),
                       QStringLiteral("pass:") + kPassword, QStringLiteral("-kdfopt"),
                       QStringLiteral("hexsalt:") +
                           QString::fromLatin1(QByteArray::fromBase64(kdf.salt.toLatin1()).toHex()),
                       QStringLiteral("-kdfopt"), QStringLiteral("iter:%1").arg(kdf.iterations),
                       QStringLiteral("PBKDF2")});
        openssl.waitForFinished(60000);
    });
    return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0 ? ms : -1;
}

double healthzMs(const QString& url) {
    QNetworkAccessManager nam;
    const auto get = [&] {
        std::unique_ptr<QNetworkReply> reply(
            nam.get(QNetworkRequest(QUrl(url + QStringLiteral("/healthz")))));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
    };
    get(); // open the connection
    std::vector<double> times;
    for (int i = 0; i < 20; ++i)
        times.push_back(timeMs(get));
    return median(times);
}

void summary(const char* name, double value, const char* unit, double reference, const char* referenceName) {
    std::printf("bench %s: %.1f %s (%.2fx %s)\n", name, value, unit, reference > 0 ? value / reference : 0.0,
                referenceName);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);

    ServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "bench sync: %s\n", qPrintable(server.unavailableReason()));
        return 1;
    }
    const QString url = server.baseUrl();
    std::printf("velmor-server (SQLite) at %s; medians of %d runs\n", qPrintable(url), kRuns);

    struct Size {
        int items;
        double syncMs = 0;
        double rawMs = 0;
        double signInMs = 0;
    };
    std::vector<Size> sizes{{1000}, {10000}};
    for (Size& size : sizes) {
        const QString email = QStringLiteral("bench-%1@example.test").arg(size.items);
        double seedMs = 0;
        QString token;
        seedMs = timeMs([&] { token = seedAccount(url, email, size.items); });
        std::vector<double> sync, raw, signIn;
        for (int run = 0; run < kRuns; ++run) {
            const FirstSync first = firstSync(url, email, size.items);
            sync.push_back(first.syncMs);
            signIn.push_back(first.signInMs);
            raw.push_back(rawPull(url, token, size.items));
        }
        size.syncMs = median(sync);
        size.rawMs = median(raw);
        size.signInMs = median(signIn);
        std::printf("%6d items: seeded in %.0f ms; first sync %.1f ms (%.1f us/item), raw pull %.1f ms, "
                    "sign-in %.1f ms\n",
                    size.items, seedMs, size.syncMs, size.syncMs * 1000 / size.items, size.rawMs,
                    size.signInMs);
    }

    // Sign-in, split.
    CryptoService crypto;
    const KdfParams kdf = newAccountParams(crypto);
    std::vector<double> derive, reference, network;
    for (int run = 0; run < kRuns; ++run) {
        derive.push_back(timeMs([&] { awaitTask(crypto.deriveMasterKey(kPassword, kdf)); }));
        reference.push_back(opensslKdfMs(kdf));
    }
    const QString email = QStringLiteral("bench-1000@example.test");
    SyncApi api(url);
    const KdfParams stored = awaitTask(api.fetchParams(email));
    const QString authKey = crypto.deriveAuthKey(crypto.deriveMasterKeyBlocking(kPassword, stored));
    const DeviceInfo device{QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("Bench"),
                            QStringLiteral("linux")};
    for (int run = 0; run < 10; ++run) {
        network.push_back(timeMs([&] {
            awaitTask(api.fetchParams(email));
            awaitTask(api.login(email, authKey, device));
        }));
    }
    const double kdfMs = median(derive);
    const double opensslMs = median(reference);
    const double networkMs = median(network);
    const double rttMs = healthzMs(url);
    std::printf("sign-in: key derivation %.1f ms (openssl kdf %.1f ms, process start included), "
                "parameters + login %.2f ms (GET /healthz %.2f ms), whole unlock %.1f ms\n",
                kdfMs, opensslMs, networkMs, rttMs, sizes[0].signInMs);

    const double growth = sizes[1].syncMs / sizes[0].syncMs;
    std::printf("first sync growth 1,000 -> 10,000 items: %.2fx (linear: 10x); 10,000 items %s 3 s\n", growth,
                sizes[1].syncMs < 3000 ? "under" : "NOT under");

    summary("sync_first_sync_1000", sizes[0].syncMs, "ms", sizes[0].rawMs, "raw_pull_1000");
    summary("sync_first_sync_10000", sizes[1].syncMs, "ms", sizes[1].rawMs, "raw_pull_10000");
    summary("sync_first_sync_growth", growth, "x", 10.0, "linear");
    summary("sync_signin_kdf", kdfMs, "ms", opensslMs, "openssl_kdf");
    summary("sync_signin_network", networkMs, "ms", rttMs, "healthz_rtt");
    summary("sync_signin_total", sizes[0].signInMs, "ms", kdfMs + networkMs, "kdf_plus_network");
    return 0;
}
