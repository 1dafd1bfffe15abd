#include "sync/sync_engine.h"

#include "common/errors.h"

#include <QHash>

namespace velmor {

SyncEngine::SyncEngine(std::shared_ptr<LocalStore> store, std::shared_ptr<SyncApi> api,
                       std::shared_ptr<HlcClock> clock)
    : _store(std::move(store)), _api(std::move(api)), _clock(std::move(clock)) {}

QCoro::Task<SyncReport> SyncEngine::sync() {
    SyncReport report;
    report.pushed = co_await _pushPending();
    if (!_abandoned)
        report.pulled = co_await _pullAll();
    report.abandoned = _abandoned;
    co_return report;
}

QCoro::Task<qint64> SyncEngine::_pushPending() {
    if (_abandoned)
        co_return 0;
    const QList<StoredItem> dirty = _store->dirtyItems();
    qint64 applied = 0;
    for (qsizetype start = 0; start < dirty.size(); start += PushBatchSize) {
        const QList<StoredItem> batch = dirty.mid(start, PushBatchSize);
        const PushResult result = co_await _api->push(batch);
        if (_abandoned)
            co_return applied;
        QList<QPair<QString, QString>> pushed;
        pushed.reserve(batch.size());
        for (const StoredItem& item : batch)
            pushed.append({item.id, item.hlc});
        _store->acknowledgePush(pushed);
        applied += result.applied;
    }
    co_return applied;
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
