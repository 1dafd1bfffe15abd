// Version reading and comparison, and reading a release entry.
#include "common/errors.h"
#include "qt_printing.h"
#include "sync/sync_api.h"
#include "updates/app_version.h"
#include "updates/update_info.h"
#include "updates/update_service.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

const VersionCase kVersionCases[] = {
    {"1.10.0", "1.9.3", 1},     // numeric, not text, order
    {"1.2", "1.2.0", 0},        // missing positions count as 0
    {"1.3.0-beta", "1.2.9", 1}, // a pre-release of a newer version is newer
    {"1.2.0-beta", "1.2.0", 0}, // pre-release suffixes never count
    {"1.2.0+7", "1.2.0", 0},    // nor build metadata
    {"2.1.0-beta+7", "2.1", 0}, //
    {"1.0.1", "0.0.0", 1},      // an unreadable running version is older than any release
    {"0.0.0", "0.0.0", 0},      //
    {"v2.1", "0.1", 0},         // "v2" does not parse: counts as 0
    {"", "0", 0},               //
    {"1.2.3", "1.2.10", -1},    //
    {" 1 . 4 ", "1.4", 0},      // pieces are trimmed
    {"1.x.5", "1.0.4", 1},      // an unparsable piece is 0
    {"10", "9.99.99", 1},       //
};

TEST(CompareVersions, Table) {
    for (const VersionCase& c : kVersionCases) {
        EXPECT_EQ(compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
            << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.expected)
            << c.b << " vs " << c.a << " (reversed)";
    }
}

TEST(CompareVersions, NumericParts) {
    EXPECT_EQ(_numericParts("2.1.0-beta+7"), (QList<qint64>{2, 1, 0}));
    EXPECT_EQ(_numericParts("v2.1"), (QList<qint64>{0, 1}));
    EXPECT_EQ(_numericParts(""), (QList<qint64>{0}));
    EXPECT_EQ(_numericParts("1+2-3"), (QList<qint64>{1}));
}

TEST(AppVersion, ProductVersionIsCutAtPlusAndFallsBackToZero) {
    EXPECT_EQ(normalizeProductVersion("1.4.0+17"), "1.4.0");
    EXPECT_EQ(normalizeProductVersion("1.4.0"), "1.4.0");
    EXPECT_EQ(normalizeProductVersion(""), "0.0.0");
    EXPECT_EQ(normalizeProductVersion("+17"), "0.0.0");
    // The build's version is remembered and stable.
    EXPECT_EQ(currentAppVersion(), currentAppVersion());
#ifndef Q_OS_WIN
    // On Windows the version is the program file's resource (the Windows suite has a
    // test program with one); elsewhere the build passes it in.
    EXPECT_NE(currentAppVersion(), "0.0.0") << "the build passes its project version";
#endif
}

TEST(AppVersion, PlatformIsHonest) {
#if defined(Q_OS_WIN)
    EXPECT_EQ(currentUpdatePlatform(), "windows");
#elif defined(Q_OS_LINUX)
    EXPECT_EQ(currentUpdatePlatform(), "linux");
#endif
}

TEST(UpdateInfo, ReadsAnEntryAndIgnoresUnknownKeys) {
    const Json entry = Json::parse(R"({"version":"1.3.0","url":"https://example.test/d/Velmor%20Setup.exe",
        "sha256":"AB","notes":"Fixes","signature":"c2ln","mandatory":true,"future":[1]})");
    const UpdateInfo info = UpdateInfo::fromJson(entry);
    EXPECT_EQ(info.version, "1.3.0");
    EXPECT_EQ(info.url.toString(QUrl::FullyEncoded), "https://example.test/d/Velmor%20Setup.exe");
    EXPECT_EQ(info.sha256, "AB");
    EXPECT_EQ(info.notes, "Fixes");
    EXPECT_EQ(info.signature, "c2ln");

    const UpdateInfo minimal = UpdateInfo::fromJson(Json::parse(R"({"url":"https://example.test/x.exe"})"));
    EXPECT_EQ(minimal.version, "");
    EXPECT_FALSE(minimal.sha256 || minimal.notes || minimal.signature);
}

TEST(UpdateInfo, RejectsEntriesWithoutUsableUrlOrWithWrongTypes) {
    for (const char* text : {R"({"version":"1.0"})", R"({"url":""})", R"({"url":7})", R"({"url":null})"}) {
        try {
            UpdateInfo::fromJson(Json::parse(text));
            ADD_FAILURE() << text << " was accepted";
        } catch (const VelmorError& e) {
            EXPECT_STREQ(e.what(), "Update entry is missing a download URL") << text;
        }
    }
    for (const char* text :
         {R"({"url":"https://e.test/x","version":1})", R"({"url":"https://e.test/x","sha256":false})",
          R"({"url":"https://e.test/x","notes":["a"]})", R"({"url":"http://[::1/x"})"})
        EXPECT_THROW(UpdateInfo::fromJson(Json::parse(text)), VelmorError) << text;
}

TEST(UpdateService, JsonMediaTypes) {
    EXPECT_TRUE(isJsonMediaType("application/json"));
    EXPECT_TRUE(isJsonMediaType("Application/JSON; charset=utf-8"));
    EXPECT_TRUE(isJsonMediaType("application/vnd.velmor+json"));
    EXPECT_TRUE(isJsonMediaType("text/json"));
    EXPECT_FALSE(isJsonMediaType("+json"));
    EXPECT_FALSE(isJsonMediaType("text/plain"));
    EXPECT_FALSE(isJsonMediaType(""));
    EXPECT_FALSE(isJsonMediaType("text/html; note=application/json"));
}

} // namespace
