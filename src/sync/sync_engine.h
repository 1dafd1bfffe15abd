#pragma once
// SyncEngine: keeps the local vault and the server in step for one signed-in device.
// A run pushes the items the server has not acknowledged (dirty items, in batches of
// 200), then pulls every change after the saved cursor and merges it by
// last-writer-wins on the clock text.
//
// Built by the controller at sign-in and owned (shared) by the Session; a run in
// flight holds its own reference, so it finishes with the engine it started with even
// when the session is dropped. The engine shares the controller's LocalStore and the
// session's HlcClock and SyncApi. UI thread only; runs interleave with other work only
// at their network waits. The engine keeps no state of its own beyond the store's
// dirty flags and the meta key "cursor", so an interrupted run resumes correctly.
//
// Abandoning: abandon() marks the engine as cut off from the store, for good. The
// controller calls it before it erases the store (sign-out and wipe). After every
// network wait, before it touches the store or the clock, a run checks the mark and,
// when set, ends at once without sending anything more and without writing pulled
// items, an acknowledgement, a cursor or a clock value. Because the store is
// synchronous and every store write of a run follows such a check with no wait in
// between, nothing a run started before the wipe can reach the erased store.
//
// Failures: a failed request ends the run with its ApiException (or TypeError for a
// malformed answer); store failures pass through. Nothing is rolled back: batches
// already acknowledged stay clean and the cursor stays at the last completed page.

#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <memory>

namespace velmor {

// What a run did. Callers only need `abandoned`.
struct SyncReport {
    qint64 pushed = 0;      // sum of the server's "applied" counts
    qint64 pulled = 0;      // items written by merging
    bool abandoned = false; // the run stopped because the engine was abandoned
};

class SyncEngine {
public:
    static constexpr qsizetype PushBatchSize = 200;

    SyncEngine(std::shared_ptr<LocalStore> store, std::shared_ptr<SyncApi> api,
               std::shared_ptr<HlcClock> clock);

    // _pushPending, then _pullAll.
    QCoro::Task<SyncReport> sync();

    // Pushes the dirty items (ascending id) in batches of PushBatchSize; after each
    // successful push, clears the dirty flag of every pushed item whose clock text is
    // still the one pushed. Returns the sum of "applied". No dirty items: no request.
    QCoro::Task<qint64> _pushPending();

    // Pulls pages from the saved cursor while "hasMore" is true, merging each page and
    // saving its cursor (even for an empty page). Returns the number of items written.
    QCoro::Task<qint64> _pullAll();

    // Merges one page against the local state as it stood before the page: a remote
    // item is taken when its id is unknown or its clock text is greater (code-unit
    // order) than the local one; every parsable clock text is observed. Taken items
    // are written in one transaction, in page order, clean. Returns their number.
    qint64 _merge(const QList<StoredItem>& items);

    void abandon() { _abandoned = true; }
    bool abandoned() const { return _abandoned; }

    SyncApi& api() const { return *_api; }

private:
    std::shared_ptr<LocalStore> _store;
    std::shared_ptr<SyncApi> _api;
    std::shared_ptr<HlcClock> _clock;
    bool _abandoned = false;
};

} // namespace velmor
