#include "controller/local_time.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(LocalTime, FormatsMillisecondsWithoutZone) {
    const QDateTime t(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::LocalTime);
    EXPECT_EQ(formatLocalIso(t), "2026-03-04T05:06:07.089");
    EXPECT_EQ(parseLocalIso(formatLocalIso(t)), t);
}

TEST(LocalTime, ParsesStoredForms) {
    struct Case {
        const char* text;
        bool valid;
        int ms;
    };
    const Case cases[] = {
        {"2026-03-04T05:06:07.089", true, 89},
        {"2026-03-04T05:06:07.089123", true, 89}, // microseconds beyond QDateTime's precision
        {"2026-03-04T05:06:07", true, 0},
        {"2026-03-04T05:06:07.5", true, 500},
        {"2026-02-30T05:06:07.000", false, 0},
        {"2026-03-04T25:06:07.000", false, 0},
        {"2026-03-04 05:06:07.000", false, 0},
        {"2026-03-04T05:06:07.000Z", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const auto t = parseLocalIso(QString::fromLatin1(c.text));
        EXPECT_EQ(t.has_value(), c.valid) << c.text;
        if (t && c.valid) {
            EXPECT_EQ(t->time().msec(), c.ms) << c.text;
        }
    }
}
