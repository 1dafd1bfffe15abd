/*
 * Checks the Hlc value, which holds a millisecond time, a counter and a node name, and the
 * HlcClock that issues such values. The value tests go from value to text and back and compare
 * values in text order. The clock tests set a ManualClock by hand, so the results depend on the
 * wall times and remote values in the test and not on real time.
 */
#include "sync/hlc.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {
// Thirteen digits, the padded width of the text form, so small offsets such as T - 5 keep text
// order equal to number order.
constexpr qint64 T = 1700000000123;
}

TEST(Hlc, EncodesFixedWidthText) {
    struct Case {
        Hlc hlc;
        const char* text;
    };
    const Case cases[] = {
        {{1700000000123, 7, "a-b"}, "1700000000123-00007-a-b"},
        {{42, 0, "n"}, "0000000000042-00000-n"},
        {{1700000000123, 99999, "0f0e-11"}, "1700000000123-99999-0f0e-11"},
        {{17000000001230, 123456, "n"}, "17000000001230-123456-n"}, // longer numbers in full
    };
    // The widths of 13 and 5 digits are minimums: 42 gets leading zeros, while 123456 keeps its
    // six digits. Parsing has to undo both.
    for (const Case& c : cases) {
        EXPECT_EQ(c.hlc.encode(), c.text);
        EXPECT_EQ(Hlc::tryParse(c.text), c.hlc) << c.text;
    }
}

TEST(Hlc, TryParseTable) {
    struct Case {
        const char* text;
        std::optional<Hlc> result;
    };
    // The first two hyphens separate the parts and the rest is the node, so 1-2-a-b-c-d has the
    // node a-b-c-d. An empty node is refused.
    const Case cases[] = {
        {"", std::nullopt},
        {"1-2", std::nullopt},
        {"1-2-", std::nullopt},
        {"x-2-n", std::nullopt},
        {"1-y-n", std::nullopt},
        {"1-2-a-b-c-d", Hlc{1, 2, "a-b-c-d"}},
        {"5-1-n", Hlc{5, 1, "n"}},
        {"0000000000005-00001-n", Hlc{5, 1, "n"}},
        {"-1-2-n", std::nullopt}, // first part empty
        {"1--2-n", std::nullopt}, // second part empty
        {" 1-2-n", std::nullopt}, // no white space
        {"1.5-2-n", std::nullopt},
        {"+1-+2-n", Hlc{1, 2, "n"}},
        {"99999999999999999999-0-n", std::nullopt}, // out of range
        {"1-2--", Hlc{1, 2, "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Hlc::tryParse(c.text), c.result);
    }
    EXPECT_EQ(Hlc::tryParse("5-1-n")->encode(), "0000000000005-00001-n");
}

TEST(Hlc, ComparesByText) {
    const Hlc a{1700000000123, 2, "z"};
    const Hlc b{1700000000124, 0, "a"};
    EXPECT_LT(a.compareTo(b), 0);
    EXPECT_GT(b.compareTo(a), 0);
    EXPECT_EQ(a.compareTo(a), 0);
    EXPECT_LT(QString("1700000000123-00002-z").compare("1700000000124-00000-a"), 0);
    EXPECT_LT((Hlc{T, 1, "a"}).compareTo({T, 1, "b"}), 0);
}

// Each step: set the wall clock, then tick or observe; expect the clock's last value.
TEST(HlcClock, TickAndObserveTable) {
    struct Step {
        qint64 wall;
        std::optional<Hlc> observe; // none: tick
        qint64 millis;
        qint64 counter;
    };
    struct Scenario {
        const char* name;
        std::optional<Hlc> start;
        std::vector<Step> steps;
    };
    // The new millis is the largest of wall time, last value and observed value. The counter goes
    // one above the largest counter found at that millis, or to 0 when only the wall clock reaches
    // it: last 7 and remote 20 at T + 10 give 21.
    const Scenario scenarios[] = {
        {"fresh clock issues (T, 0), then counts within the millisecond",
         std::nullopt,
         {{T, {}, T, 0}, {T, {}, T, 1}, {T + 1, {}, T + 1, 0}}},
        {"counter overflow moves to the next millisecond", Hlc{T, 99999, "me"}, {{T, {}, T + 1, 0}}},
        {"wall clock set back keeps millis and counts up", Hlc{T, 4, "me"}, {{T - 60000, {}, T, 5}}},
        {"remote ahead of the wall clock",
         std::nullopt,
         {{T, Hlc{T + 5000, 3, "other"}, T + 5000, 4}, {T, {}, T + 5000, 5}}},
        {"older remote while last is largest", Hlc{T + 10, 7, "me"}, {{T, Hlc{T - 5, 50, "o"}, T + 10, 8}}},
        {"remote and last share the largest millis",
         Hlc{T + 10, 7, "me"},
         {{T, Hlc{T + 10, 20, "o"}, T + 10, 21}}},
        {"wall clock ahead of both", Hlc{T, 7, "me"}, {{T + 100, Hlc{T + 50, 9, "o"}, T + 100, 0}}},
        {"observe has no counter bound", Hlc{T, 99999, "me"}, {{T, Hlc{T, 99999, "o"}, T, 100000}}},
        {"wall equals last and remote", Hlc{T, 3, "me"}, {{T, Hlc{T, 1, "o"}, T, 4}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        ManualClock wall;
        // The clock reads wall at each step, so wall is declared first and outlives it.
        HlcClock clock("me", s.start, wall);
        for (const Step& step : s.steps) {
            wall.set(step.wall);
            if (step.observe) {
                clock.observe(*step.observe);
            } else {
                const Hlc issued = clock.tick();
                EXPECT_EQ(issued, clock.last());
            }
            ASSERT_TRUE(clock.last());
            EXPECT_EQ(clock.last()->millis, step.millis);
            EXPECT_EQ(clock.last()->counter, step.counter);
            EXPECT_EQ(clock.last()->node, "me");
        }
    }
}

TEST(HlcClock, IssuedValuesSortInIssueOrder) {
    ManualClock wall(T);
    HlcClock clock("node-1", std::nullopt, wall);
    QStringList texts;
    const qint64 walls[] = {T, T, T - 5, T + 3, T + 3, T + 2, T + 10};
    for (qint64 w : walls) {
        wall.set(w);
        texts.append(clock.tick().encode());
    }
    // The wall time falls back twice, yet the values run (T, 0), (T, 1), (T, 2), (T + 3, 0), (T +
    // 3, 1), (T + 3, 2), (T + 10, 0).
    QStringList sorted = texts;
    sorted.sort();
    EXPECT_EQ(sorted, texts);
    // The sorted comparison would accept two equal texts, so duplicates need their own check.
    EXPECT_EQ(texts.removeDuplicates(), 0);
}

TEST(HlcClock, ExtremeRemoteValuesSaturate) {
    ManualClock wall(T);
    const qint64 max = std::numeric_limits<qint64>::max();
    HlcClock clock("me", std::nullopt, wall);
    // Adding one to either number must not wrap round to a negative value. The tick then finds the
    // counter past 99999 and restarts it at 0, while millis stays at max because no later
    // millisecond exists.
    clock.observe({max, max, "o"});
    EXPECT_EQ(clock.last(), (Hlc{max, max, "me"}));
    EXPECT_EQ(clock.tick(), (Hlc{max, 0, "me"}));
}
