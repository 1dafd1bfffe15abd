#include "common/errors.h"
#include "crypto/base64.h"

#include <gtest/gtest.h>

using namespace velmor;

TEST(Base64, StrictDecodingTable) {
    struct Case {
        const char* text;
        bool valid;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"-_-_", true, "\xfb\xff\xbf"}, // URL-safe alphabet
        {"+_-/", true, "\xfb\xff\xbf"}, // both alphabets mixed
        {"QQ", false, {}},              // padding missing
        {"QUI", false, {}},
        {"Q", false, {}},
        {"QQ=", false, {}},
        {"QQ===", false, {}},
        {"Q===", false, {}},
        {"====", false, {}},
        {"=QQ=", false, {}},
        {"QQ==QQ==", false, {}}, // padding inside
        {"QU I=", false, {}},
        {"QUI=\n", false, {}},
        {" QUI=", false, {}},
        {"QU*=", false, {}},
        {"QUJ\xc3\xa9", false, {}}, // non-ASCII character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        if (c.valid)
            EXPECT_EQ(decodeBase64Strict(text), c.bytes);
        else
            EXPECT_THROW(decodeBase64Strict(text), FormatError);
    }
}

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("A"), "QQ==");
    EXPECT_EQ(encodeBase64("\xfb\xff\xbf"), "+/+/");
    for (int n = 0; n < 40; ++n) {
        QByteArray bytes;
        for (int i = 0; i < n; ++i)
            bytes.append(char(i * 37 + n));
        EXPECT_EQ(decodeBase64Strict(encodeBase64(bytes)), bytes) << n;
    }
}
