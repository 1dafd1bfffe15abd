#include "sync/sync_engine.h"

#include "common/errors.h"

#include <QHash>
#include <deque>
#include <optional>

namespace velmor {

SyncEngine::SyncEngine(std::shared_ptr<LocalStore> store, std::shared_ptr<SyncApi> api,
                       std::shared_ptr<HlcClock> clock)
    : _store(std::move(store)), _api(std::move(api)), _clock(std::move(clock)) {}

QCoro::Task<SyncReport> SyncEngine::sync() {
    SyncReport report;
    try {
        co_await _pushPending(report);
    } catch (const ApiException&) {
        report.pushFailure = std::current_exception();
    } catch (const TypeError&) {
        report.pushFailure = std::current_exception();
    }
    report.refused.sort();
    if (!_abandoned)
        report.pulled = co_await _pullAll();
    report.abandoned = _abandoned;
    co_return report;
}

namespace {

// A refusal of the request itself (its size or its content), as opposed to a failure
// of the server or the connection: the same items sent in smaller requests may pass.
bool refusesTheRequest(const ApiException& e) {
    return e.statusCode() == 400 || e.statusCode() == 413;
}

// The dirty items split into batches of at most `maxItems` whose push bodies fit in
// `maxBody` bytes, in order; items that could never be sent go to `refused`.
std::deque<QList<StoredItem>> pushBatches(const QList<StoredItem>& dirty, qsizetype maxItems, qint64 maxBody,
                                          QStringList& refused) {
    const qint64 empty = SyncApi::pushBodyBytes({});
    std::deque<QList<StoredItem>> batches;
    qint64 batchBytes = 0;
    for (const StoredItem& item : dirty) {
        const qint64 bytes = SyncApi::wireBytes(item);
        if (item.cipher.size() > SyncApi::MaxItemCipherLength || empty + bytes > maxBody) {
            refused.append(item.id);
            continue;
        }
        const qint64 separator = batches.empty() || batches.back().isEmpty() ? 0 : 1;
        if (batches.empty() || batches.back().size() >= maxItems ||
            batchBytes + separator + bytes > maxBody) {
            batches.emplace_back();
            batchBytes = empty;
        } else {
            batchBytes += separator;
        }
        batches.back().append(item);
        batchBytes += bytes;
    }
    return batches;
}

} // namespace

QCoro::Task<void> SyncEngine::_pushPending(SyncReport& report) {
    if (_abandoned)
        co_return;
    std::deque<QList<StoredItem>> batches =
        pushBatches(_store->dirtyItems(), PushBatchSize, _api->maxBody(), report.refused);
    while (!batches.empty()) {
        const QList<StoredItem> batch = std::move(batches.front());
        batches.pop_front();
        std::optional<PushResult> result;
        try {
            result = co_await _api->push(batch);
        } catch (const ApiException& e) {
            if (!refusesTheRequest(e))
                throw;
        }
        if (_abandoned)
            co_return;
        if (!result) {
            if (batch.size() == 1) {
                report.refused.append(batch.first().id);
            } else {
                batches.push_front(batch.mid(batch.size() / 2));
                batches.push_front(batch.first(batch.size() / 2));
            }
            continue;
        }
        QList<QPair<QString, QString>> pushed;
        pushed.reserve(batch.size());
        for (const StoredItem& item : batch)
            pushed.append({item.id, item.hlc});
        _store->acknowledgePush(pushed);
        report.pushed += result->applied;
    }
}

QCoro::Task<qint64> SyncEngine::_pullAll() {
    if (_abandoned)
        co_return 0;
    qint64 cursor = _store->readCursor();
    qint64 written = 0;
    for (;;) {
        const PullPage page = co_await _api->pull(cursor);
        if (_abandoned)
            co_return written;
        if (!page.items.isEmpty())
            written += _merge(page.items);
        cursor = page.cursor;
        _store->writeCursor(cursor);
        if (!page.hasMore)
            break;
    }
    co_return written;
}

namespace {

// The clock text of each stored item the page names (deletion markers included), as the
// store holds it now. Only the page's own records are read and decoded: decoding the
// whole vault for every page would make a first sync grow with the square of its size.
QHash<QString, QString> localClockTexts(const LocalStore& store, const QList<StoredItem>& page) {
    QHash<QString, QString> texts;
    texts.reserve(page.size());
    for (const StoredItem& remote : page) {
        if (texts.contains(remote.id))
            continue;
        if (const std::optional<StoredItem> local = store.item(remote.id))
            texts.insert(remote.id, local->hlc);
    }
    return texts;
}

} // namespace

qint64 SyncEngine::_merge(const QList<StoredItem>& items) {
    // Every item of the page is compared with the local state as it stood before the
    // page, and all of them are written together afterwards.
    const QHash<QString, QString> localHlc = localClockTexts(*_store, items);
    QList<StoredItem> taken;
    for (const StoredItem& remote : items) {
        if (const auto hlc = Hlc::tryParse(remote.hlc))
            _clock->observe(*hlc);
        const auto found = localHlc.constFind(remote.id);
        if (found == localHlc.constEnd() || remote.hlc > *found) {
            StoredItem clean = remote;
            clean.dirty = false;
            taken.append(std::move(clean));
        }
    }
    _store->putItems(taken);
    return taken.size();
}

} // namespace velmor
