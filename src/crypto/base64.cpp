#include "crypto/base64.h"

#include "common/errors.h"

#include <array>

namespace velmor {

QString encodeBase64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

namespace {

// The standard letter each character of either alphabet stands for; 0: not a letter.
constexpr std::array<char, 128> letterTable() {
    std::array<char, 128> t{};
    for (char c = 'A'; c <= 'Z'; ++c)
        t[size_t(c)] = c;
    for (char c = 'a'; c <= 'z'; ++c)
        t[size_t(c)] = c;
    for (char c = '0'; c <= '9'; ++c)
        t[size_t(c)] = c;
    t['+'] = t['-'] = '+';
    t['/'] = t['_'] = '/';
    return t;
}
constexpr std::array<char, 128> Letters = letterTable();

} // namespace

QByteArray decodeBase64Strict(const QString& text) {
    const qsizetype n = text.size();
    if (n % 4 != 0)
        throw FormatError("Invalid Base64: the length must be a multiple of four");
    qsizetype padding = 0;
    if (n > 0 && text.at(n - 1) == u'=')
        padding = (n > 1 && text.at(n - 2) == u'=') ? 2 : 1;
    // Checked and mapped to the standard alphabet in one pass.
    QByteArray standard(n, '=');
    char* out = standard.data();
    const char16_t* in = reinterpret_cast<const char16_t*>(text.utf16());
    for (qsizetype i = 0; i < n - padding; ++i) {
        const char16_t c = in[i];
        const char letter = c < 128 ? Letters[c] : 0;
        if (!letter)
            throw FormatError("Invalid Base64: unexpected character");
        out[i] = letter;
    }
    auto decoded = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError("Invalid Base64");
    return std::move(decoded.decoded);
}

} // namespace velmor
