// Small rules with many cases: clock-text order, durations, the command line, the
// attempt key of a client address and Base64 reading.

#include "server/client_address.h"
#include "server/crypto_util.h"
#include "server/options.h"
#include "server/text_util.h"

#include <gtest/gtest.h>

namespace velmor::server {
namespace {

TEST(Utf16Order, MatchesCodeUnitOrder) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "a", -1},
        {"abc", "abd", -1},
        {"abc", "ab", 1},
        {"0001700000000000:0000:dev", "0001700000000000:0001:dev", -1},
        {"\xc3\xa9", "z", 1},                         // U+00E9 after ASCII
        {"\xf0\x9f\x98\x80", "\xee\x80\x80", -1},     // U+1F600 (D83D..) before U+E000
        {"\xef\xbf\xbf", "\xf0\x90\x80\x80", 1},      // U+FFFF after U+10000 (D800 DC00)
        {"\xed\x9f\xbf", "\xf0\x90\x80\x80", -1},     // U+D7FF before U+10000
        {"\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", -1}, // supplementary characters keep their order
    };
    for (const Case& c : cases) {
        const int got = compareUtf16(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
        const int back = compareUtf16(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected);
    }
}

TEST(Emails, AreTrimmedAndLowerCased) {
    EXPECT_EQ(normalizeEmail("  Alice@Example.COM\t"), "alice@example.com");
    EXPECT_EQ(normalizeEmail("bob@example.com"), "bob@example.com");
    EXPECT_EQ(normalizeEmail(" \n "), "");
}

TEST(Durations, ReadUnitsAndPlainSeconds) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    };
    const Case cases[] = {
        {"30d", 30LL * 86400000}, {"12h", 12 * 3600000}, {"90m", 90 * 60000}, {"45s", 45000},
        {"500ms", 500},           {"3600", 3600000},     {"0", std::nullopt}, {"-5s", std::nullopt},
        {"5x", std::nullopt},     {"", std::nullopt},    {"s", std::nullopt}, {"1.5h", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDurationMillis(c.text), c.millis) << c.text;
}

TEST(CommandLine, DefaultsServeLoopbackPort8080WithAFileInTheWorkingFolder) {
    const CommandLine line = parseCommandLine({});
    EXPECT_EQ(line.mode, CommandLine::Mode::Serve);
    EXPECT_EQ(line.options.listen, "127.0.0.1");
    EXPECT_EQ(line.options.port, 8080);
    EXPECT_EQ(line.options.database, "velmor-server.db");
    EXPECT_FALSE(line.options.releases);
    EXPECT_EQ(line.options.tokenIdleMillis, 30LL * 24 * 3600 * 1000);
    EXPECT_EQ(line.options.drainMillis, 30'000);
    EXPECT_TRUE(line.options.tlsCert.empty());
}

TEST(CommandLine, ReadsFlagsInBothForms) {
    const CommandLine line =
        parseCommandLine({"--listen=0.0.0.0", "--port", "0", "--database", "postgresql://h/db", "--releases",
                          "/srv/rel", "--token-idle-timeout=2s", "--threads", "4", "--max-body", "4096",
                          "--trust-proxy", "--access-log", "--drain-timeout", "1500ms"});
    EXPECT_EQ(line.options.listen, "0.0.0.0");
    EXPECT_EQ(line.options.port, 0);
    EXPECT_EQ(line.options.database, "postgresql://h/db");
    EXPECT_EQ(line.options.releases, std::filesystem::path("/srv/rel"));
    EXPECT_EQ(line.options.tokenIdleMillis, 2000);
    EXPECT_EQ(line.options.threads, 4);
    EXPECT_EQ(line.options.maxBody, 4096u);
    EXPECT_EQ(line.options.drainMillis, 1500);
    EXPECT_TRUE(line.options.trustProxy);
    EXPECT_TRUE(line.options.accessLog);

    const CommandLine admin = parseCommandLine(
        {"admin", "revoke-device", "--email", "a@b.c", "--device", "d1", "--database", "x.db"});
    EXPECT_EQ(admin.mode, CommandLine::Mode::Admin);
    EXPECT_EQ(admin.admin, AdminCommand::RevokeDevice);
    EXPECT_EQ(admin.email, "a@b.c");
    EXPECT_EQ(admin.device, "d1");
    EXPECT_EQ(admin.options.database, "x.db");
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--port", "70000"},
        {"--port"},
        {"--threads", "0"},
        {"--tls-cert", "cert.pem"},
        {"--token-idle-timeout", "soon"},
        {"--drain-timeout", "0s"},
        {"serve"},
        {"admin"},
        {"admin", "drop-everything"},
        {"admin", "list-devices"},
        {"admin", "revoke-device", "--email", "a@b.c"},
        {"--email", "a@b.c"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_THROW(parseCommandLine(args), UsageError) << joined;
    }
}

TEST(AddressAttemptKeys, OneKeyPerIpv4AddressAndPerIpv6Slash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::FFFF:C000:0207", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:0DB8:0001:0002::", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"::192.0.2.7", "::/64"}, // the old IPv4-compatible form is not a mapped address
        {"unknown", "unknown"},
        {"", ""},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"2001:db8::1 ", "2001:db8::1 "},
    };
    for (const auto& [address, key] : cases)
        EXPECT_EQ(addressAttemptKey(address), key) << '"' << address << '"';
}

TEST(Base64, ReadsBothAlphabetsAndRequiresPadding) {
    EXPECT_EQ(base64Decode("aGk="), std::string("hi"));
    EXPECT_EQ(base64Decode("-_8="), std::string("\xfb\xff"));
    EXPECT_EQ(base64Decode("+/8="), std::string("\xfb\xff"));
    EXPECT_EQ(base64Decode(""), std::string());
    EXPECT_FALSE(base64Decode("aGk"));
    EXPECT_FALSE(base64Decode("aG=k"));
    EXPECT_FALSE(base64Decode("a*k="));
    EXPECT_EQ(base64Decode(base64Encode(std::string(32, '\x01')))->size(), 32u);
}

} // namespace
} // namespace velmor::server
