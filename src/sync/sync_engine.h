#pragma once
// SyncEngine: keeps the local vault and the server in step for one signed-in device.
// A run pushes the items the server has not acknowledged (dirty items, in batches of
// at most 200 that fit in the server's body limit), then pulls every change after the
// saved cursor and merges it by last-writer-wins on the clock text. A push that fails
// does not keep the run from pulling.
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
// Failures: a push that fails (an ApiException, or TypeError for a malformed answer)
// ends the pushing; the run still pulls and hands the failure back in its report. A
// failed pull ends the run with its exception; store failures pass through. Nothing
// is rolled back: batches already acknowledged stay clean and the cursor stays at the
// last completed page.
//
// Items the server refuses: an item that alone is over the server's limits (its
// cipher text longer than SyncApi::MaxItemCipherLength, or its push body larger than
// SyncApi::maxBody) is not sent; a batch the server or a proxy in front of it refuses
// as too large or malformed (400, 413) is sent again as two halves, until an item
// refused alone is left out. Items left out stay dirty, are named in the report, and
// are offered again by the next run (an edit may have made them fit).

#include "sync/hlc.h"
#include "sync/local_store.h"
#include "sync/sync_api.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>
#include <exception>
#include <memory>

namespace velmor {

// What a run did.
struct SyncReport {
    qint64 pushed = 0;      // sum of the server's "applied" counts
    qint64 pulled = 0;      // items written by merging
    bool abandoned = false; // the run stopped because the engine was abandoned
    // Ids of dirty items the server does not take (see the header), in id order; they
    // stay dirty.
    QStringList refused;
    // What stopped the pushing before every batch went out, when something did; the
    // pull ran all the same.
    std::exception_ptr pushFailure;
};

class SyncEngine {
public:
    static constexpr qsizetype PushBatchSize = 200;

    SyncEngine(std::shared_ptr<LocalStore> store, std::shared_ptr<SyncApi> api,
               std::shared_ptr<HlcClock> clock);

    // _pushPending, then _pullAll (also when the pushing failed).
    QCoro::Task<SyncReport> sync();

    // Pushes the dirty items (ascending id) in batches of at most PushBatchSize items
    // whose body fits in the server's limit; after each successful push, clears the
    // dirty flag of every pushed item whose clock text is still the one pushed. Adds
    // the "applied" counts to report.pushed and the items left out to report.refused;
    // throws what stopped it. No dirty items: no request.
    QCoro::Task<void> _pushPending(SyncReport& report);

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
