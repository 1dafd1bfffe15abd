// The bounds of the key-derivation settings a sign-in accepts from the server, at and
// just past each floor and ceiling. Only the check runs here: deriving with the
// heaviest accepted settings would take seconds per case.
#include "controller/kdf_policy.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace velmor;

namespace {

enum class Verdict { Accepted, Weaker, Heavier };

struct Case {
    const char* name;
    KdfParams params;
    Verdict verdict;
};

KdfParams pbkdf2(qint64 iterations) {
    return {QStringLiteral("pbkdf2"), QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA=="), 0, iterations, 1};
}

KdfParams argon2(qint64 memoryKiB, qint64 passes, qint64 lanes) {
    return {QStringLiteral("argon2id"), QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA=="), memoryKiB, passes, lanes};
}

constexpr qint64 kGiB = 1024 * 1024; // in KiB

const Case kCases[] = {
    {"pbkdf2 below the floor", pbkdf2(599999), Verdict::Weaker},
    {"pbkdf2 at the floor", pbkdf2(600000), Verdict::Accepted},
    {"pbkdf2 at the ceiling", pbkdf2(10000000), Verdict::Accepted},
    {"pbkdf2 above the ceiling", pbkdf2(10000001), Verdict::Heavier},
    {"pbkdf2 of a trillion iterations", pbkdf2(1000000000000), Verdict::Heavier},
    {"pbkdf2 ignores memory and lanes", {QStringLiteral("pbkdf2"), {}, 64 * kGiB, 600000, 1000}, Verdict::Accepted},
    {"argon2id at every ceiling", argon2(kGiB, 10, 16), Verdict::Accepted},
    {"argon2id memory above 1 GiB", argon2(kGiB + 1, 3, 4), Verdict::Heavier},
    {"argon2id of 4 TiB", argon2(4 * kGiB * 1024, 3, 4), Verdict::Heavier},
    {"argon2id 11 passes", argon2(64 * 1024, 11, 4), Verdict::Heavier},
    {"argon2id 4294967295 passes", argon2(64 * 1024, 4294967295, 4), Verdict::Heavier},
    {"argon2id 17 lanes", argon2(64 * 1024, 3, 17), Verdict::Heavier},
    {"argon2id below the floor is weaker, whatever else", argon2(1024, 100, 64), Verdict::Weaker},
    {"argon2id single pass at its floor", argon2(46 * 1024, 1, 1), Verdict::Accepted},
    {"argon2id two passes at their floor", argon2(19 * 1024, 2, 1), Verdict::Accepted},
};

class KdfPolicyBounds : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(KdfPolicyBounds, AcceptsOrRefusesWithItsSentence) {
    const Case& c = GetParam();
    try {
        KdfPolicy::check(c.params);
        EXPECT_EQ(c.verdict, Verdict::Accepted) << "accepted";
    } catch (const KdfPolicyError& e) {
        const QString weaker =
            QStringLiteral("The server asked for key-derivation settings weaker than this app allows.");
        const QString heavier =
            QStringLiteral("The server asked for key-derivation settings heavier than this app allows.");
        ASSERT_NE(c.verdict, Verdict::Accepted) << "refused: " << e.what();
        EXPECT_EQ(e.message(), c.verdict == Verdict::Weaker ? weaker : heavier);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, KdfPolicyBounds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
