// Prints how long opening vault.db takes for 10,000 and 100,000 items and how long one
// putItem takes with its flush, each with its ratio to a reference measured in the
// same run.
#include "../bench_timing.h"
#include "sync/local_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace velmor;

namespace {

using bench::medianMs;

// An item the size of a sealed host record.
StoredItem item(int i) {
    QByteArray cipher(260, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(cipher.data()), cipher.size() / 4);
    return {QStringLiteral("%1-7d3e-4f6a-9b2c-5e8f1a2b3c4d").arg(i, 8, 16, QLatin1Char('0')),
            VaultKind::Host,
            QString::fromLatin1(cipher.toBase64()),
            QStringLiteral("AAECAwQFBgcICQoL"),
            QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="),
            QStringLiteral("1700000000000-00000-9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
            false,
            1700000000000 + i,
            false};
}

// The reference: read the file and parse every line as JSON, nothing else.
size_t readAndParse(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray data = f.readAll();
    size_t objects = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
            const Json j = Json::parse(data.constData() + start, data.constData() + i, nullptr, false);
            objects += j.is_object();
            start = i + 1;
        }
    }
    return objects;
}

void benchOpen(int count, const char* name, int runs) {
    QTemporaryDir dir;
    {
        LocalStore store(dir.path());
        store.open();
        QList<StoredItem> items;
        for (int i = 0; i < count; ++i)
            items.append(item(i));
        store.putItems(items);
        store.updateMeta([](Json& m) { m["deviceId"] = "d"; });
    }
    const QString path = dir.filePath("vault.db");
    const double mb = double(QFile(path).size()) / 1e6;
    qsizetype seen = 0;
    const double openMs = medianMs(runs, [&] {
        LocalStore store(dir.path());
        store.open();
        seen = store.database()->records("vault_items")->size();
    });
    size_t parsed = 0;
    const double parseMs = medianMs(runs, [&] { parsed = readAndParse(path); });
    if (seen != count || parsed != size_t(count) + 2)
        std::abort();
    std::printf("Open vault.db with %d items (%.1f MB; median of %d)\n", count, mb, runs);
    std::printf("  LocalStore::open  %8.1f ms\n  read + parse only %8.1f ms\n", openMs, parseMs);
    std::printf("bench %s: %.1f ms (%.2fx read+parse lines)\n", name, openMs, openMs / parseMs);
}

void benchPutItem() {
    QTemporaryDir dir;
    LocalStore store(dir.path());
    store.open();
    const int count = 200;
    std::vector<StoredItem> items;
    for (int i = 0; i < count; ++i)
        items.push_back(item(i));
    int next = 0;
    const double putMs = medianMs(count, [&] { store.putItem(items[size_t(next++)]); });
    // Reference: the same line appended with a bare open, write, fsync and close.
    const QByteArray line =
        QByteArray::fromStdString(JsonLinesDatabase::recordLine("vault_items", items[0].id, nullptr)) + '\n';
    const QString raw = dir.filePath("raw.log");
    const double rawMs = medianMs(count, [&] {
        QFile f(raw);
        f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        f.write(line);
        ::fsync(f.handle());
    });
    std::printf("putItem with flush to disk (median of %d)\n", count);
    std::printf("  putItem               %8.3f ms\n  append + fsync only   %8.3f ms\n", putMs, rawMs);
    std::printf("bench put_item_latency: %.3f ms (%.2fx append+fsync)\n", putMs, putMs / rawMs);
}

} // namespace

int main() {
    benchPutItem();
    benchOpen(10000, "open_10k_items", 9);
    benchOpen(100000, "open_100k_items", 3);
    return 0;
}
