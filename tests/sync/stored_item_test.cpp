/*
 * Checks how a StoredItem is written as a JSON record and how such a record is read back. One test
 * compares the exact compact text and then the round trip; the other runs a table of records
 * through fromRecord and expects a given item or a TypeError. The id is not written into the
 * record, so fromRecord takes it as a separate argument.
 */
#include "common/errors.h"
#include "sync/stored_item.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(StoredItem, ToJsonWritesRecordKeysInOrder) {
    const StoredItem item{"id-1", VaultKind::Identity, "c", "n", "m", "h", true, 1700000000000, true};
    EXPECT_EQ(dumpCompact(item.toJson()),
              R"({"kind":"identity","cipher":"c","nonce":"n","mac":"m","hlc":"h",)"
              R"("deleted":true,"updatedAt":1700000000000,"dirty":true})");
    EXPECT_EQ(StoredItem::fromRecord("id-1", item.toJson()), item);
}

namespace {

// The defaults are what an empty record must yield, so a row names just what differs. The id "x"
// matches the one given to fromRecord below.
StoredItem expect(VaultKind kind = VaultKind::Host, bool deleted = false, qint64 updatedAt = 0,
                  bool dirty = false) {
    return {"x", kind, "", "", "", "", deleted, updatedAt, dirty};
}

} // namespace

TEST(StoredItem, FromRecordAcceptanceTable) {
    struct Case {
        const char* record;
        bool readable;
        StoredItem expected;
    };
    // Unknown kinds read as Host and non-boolean flags as false, but a wrongly typed kind, text or
    // updatedAt throws. Fractions are cut toward zero: -3.5 gives -3.
    const Case cases[] = {
        {R"({})", true, expect()},
        {R"({"kind":"identity"})", true, expect(VaultKind::Identity)},
        {R"({"kind":"Identity"})", true, expect()},
        {R"({"kind":"note"})", true, expect()},
        {R"({"kind":null,"cipher":null})", true, expect()},
        {R"({"deleted":"true","dirty":1})", true, expect()},
        {R"({"deleted":true,"dirty":true})", true, expect(VaultKind::Host, true, 0, true)},
        {R"({"updatedAt":12.9})", true, expect(VaultKind::Host, false, 12)},
        {R"({"updatedAt":-3.5})", true, expect(VaultKind::Host, false, -3)},
        {R"({"updatedAt":1e300})", true, expect(VaultKind::Host, false, std::numeric_limits<qint64>::max())},
        {R"({"kind":1})", false, expect()},
        {R"({"cipher":5})", false, expect()},
        {R"({"nonce":[]})", false, expect()},
        {R"({"mac":{}})", false, expect()},
        {R"({"hlc":true})", false, expect()},
        {R"({"updatedAt":"5"})", false, expect()},
        {R"([])", false, expect()},
        {R"("host")", false, expect()},
        {R"(null)", false, expect()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        if (c.readable)
            EXPECT_EQ(StoredItem::fromRecord("x", Json::parse(c.record)), c.expected);
        else
            EXPECT_THROW(StoredItem::fromRecord("x", Json::parse(c.record)), TypeError);
    }
}
