#include "crypto/base64.h"

#include "common/errors.h"

namespace velmor {

QString encodeBase64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

namespace {

bool isBase64Letter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
           c == u'/' || c == u'-' || c == u'_';
}

} // namespace

QByteArray decodeBase64Strict(const QString& text) {
    const qsizetype n = text.size();
    if (n % 4 != 0)
        throw FormatError("Invalid Base64: the length must be a multiple of four");
    qsizetype padding = 0;
    if (n > 0 && text.at(n - 1) == u'=')
        padding = (n > 1 && text.at(n - 2) == u'=') ? 2 : 1;
    QByteArray standard;
    standard.reserve(n);
    for (qsizetype i = 0; i < n - padding; ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isBase64Letter(c))
            throw FormatError("Invalid Base64: unexpected character");
        standard.append(c == u'-' ? '+' : c == u'_' ? '/' : static_cast<char>(c));
    }
    standard.append(padding, '=');
    auto decoded = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError("Invalid Base64");
    return std::move(decoded.decoded);
}

} // namespace velmor
