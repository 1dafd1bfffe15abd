// The change feed of the PostgreSQL engine: pull pages and pushes. A page is read
// with the account's head in one statement; a push is two statements sent in one
// round trip as one transaction (lock the account's head, then apply the whole
// push), so positions are committed in order. Both confirm the bearer token in the
// statement that does the work.

#include "server/postgres_engine.h"
#include "server/text_util.h"

#include <string_view>
#include <unordered_map>

namespace velmor::server::pg {

std::optional<FeedPage> PostgresStorage::itemsAfter(const std::string& accountId,
                                                    const std::string& tokenHash, std::int64_t since,
                                                    int limit) {
    return run([&](Connection& c) -> std::optional<FeedPage> {
        const Result r = c.run(ItemsAfter, {accountId, since, std::int64_t{limit}, tokenHash});
        if (r.rows() == 0)
            return std::nullopt;
        FeedPage page;
        page.head = r.integer(0, 0);
        page.items.reserve(static_cast<std::size_t>(r.rows()));
        for (int i = 0; i < r.rows(); ++i) {
            if (r.isNull(i, 1))
                continue;
            page.items.push_back(Item{r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5),
                                      r.text(i, 6), r.boolean(i, 7), r.integer(i, 8), r.integer(i, 9)});
        }
        return page;
    });
}

std::optional<PushOutcome> PostgresStorage::push(const std::string& accountId, const std::string& tokenHash,
                                                 const std::vector<Item>& items) {
    // An item whose clock text is not greater than that of an earlier item of the
    // same id in this push loses whatever is stored (see incomingWins): it is left
    // out here, so the statement compares each item with the stored text only.
    std::vector<const Item*> rising;
    rising.reserve(items.size());
    std::unordered_map<std::string_view, std::size_t> lastOfId; // index into `rising`
    for (const Item& item : items) {
        const auto [found, isNew] = lastOfId.try_emplace(item.id, rising.size());
        if (!isNew) {
            if (compareUtf16(item.hlc, rising[found->second]->hlc) <= 0)
                continue;
            found->second = rising.size();
        }
        rising.push_back(&item);
    }
    std::vector<std::string> ids, types, ciphers, nonces, macs, hlcs, deleted, updatedAt, last;
    for (std::size_t i = 0; i < rising.size(); ++i) {
        const Item& item = *rising[i];
        ids.push_back(item.id);
        types.push_back(item.type);
        ciphers.push_back(item.cipher);
        nonces.push_back(item.nonce);
        macs.push_back(item.mac);
        hlcs.push_back(item.hlc);
        deleted.push_back(item.deleted ? "true" : "false");
        updatedAt.push_back(std::to_string(item.updatedAt));
        last.push_back(lastOfId.at(item.id) == i ? "true" : "false");
    }
    const std::vector<std::pair<Statement, std::vector<Param>>> statements = {
        {LockAccountHead, {accountId}},
        {PushItems,
         {accountId, textArray(ids), textArray(types), textArray(ciphers), textArray(nonces), textArray(macs),
          textArray(hlcs), textArray(deleted), textArray(updatedAt), textArray(last), tokenHash}},
    };
    return run([&](Connection& c) -> std::optional<PushOutcome> {
        const std::vector<Result> answers = c.pipeline(statements);
        const Result& r = answers[1];
        if (r.rows() == 0)
            return std::nullopt;
        PushOutcome outcome;
        outcome.applied = r.integer(0, 0);
        outcome.ignored = static_cast<std::int64_t>(items.size()) - outcome.applied;
        outcome.head = r.integer(0, 1);
        return outcome;
    });
}

} // namespace velmor::server::pg
