#include "ssh/ssh_key_generator.h"

#include "common/errors.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmor {

namespace sshkey {

void _writeUint32(QByteArray& builder, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    builder.append(bytes, 4);
}

void _writeString(QByteArray& builder, const QByteArray& bytes) {
    _writeUint32(builder, std::uint32_t(bytes.size()));
    builder.append(bytes);
}

QByteArray _publicKeyBlob(const QByteArray& publicKey) {
    QByteArray blob;
    _writeString(blob, QByteArrayLiteral("ssh-ed25519"));
    _writeString(blob, publicKey);
    return blob;
}

QByteArray _privateKeyBlob(const QByteArray& seed, const QByteArray& publicKey, const QString& comment,
                           std::uint32_t checkValue) {
    QByteArray section;
    _writeUint32(section, checkValue);
    _writeUint32(section, checkValue);
    _writeString(section, QByteArrayLiteral("ssh-ed25519"));
    _writeString(section, publicKey);
    _writeString(section, seed + publicKey);
    _writeString(section, comment.toUtf8());
    const int padding = 8 - int(section.size() % 8); // 1..8: a full block when aligned
    for (int i = 1; i <= padding; ++i)
        section.append(char(i));
    return section;
}

QString _wrapPem(const QString& base64) {
    QString text = QLatin1String(kPemBegin) + QLatin1Char('\n');
    for (qsizetype i = 0; i < base64.size(); i += 70)
        text += base64.mid(i, 70) + QLatin1Char('\n');
    text += QLatin1String(kPemEnd) + QLatin1Char('\n');
    return text;
}

} // namespace sshkey

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::uint32_t randomCheckValue() {
    // Two independent uniform 16-bit draws, high half first.
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw StateError("The secure random source failed");
    const std::uint32_t high = (std::uint32_t(bytes[0]) << 8) | bytes[1];
    const std::uint32_t low = (std::uint32_t(bytes[2]) << 8) | bytes[3];
    return (high << 16) | low;
}

} // namespace

GeneratedSshKey generateEd25519Key(const QString& comment) {
    using namespace sshkey;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw StateError("Ed25519 key generation failed");
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

    size_t seedSize = 0;
    size_t publicSize = 0;
    if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &seedSize) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), nullptr, &publicSize) != 1 || seedSize != 32 ||
        publicSize != 32)
        throw StateError("Unexpected Ed25519 key sizes");
    QByteArray seed(32, '\0');
    QByteArray publicKey(32, '\0');
    EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &seedSize);
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &publicSize);

    const QByteArray publicBlob = _publicKeyBlob(publicKey);
    QByteArray section = _privateKeyBlob(seed, publicKey, comment, randomCheckValue());
    seed.fill('\0');

    QByteArray container(kMagic, kMagicSize);
    _writeString(container, QByteArrayLiteral("none"));
    _writeString(container, QByteArrayLiteral("none"));
    _writeString(container, QByteArray());
    _writeUint32(container, 1);
    _writeString(container, publicBlob);
    _writeString(container, section);
    section.fill('\0');

    GeneratedSshKey result;
    result.privateKeyText = _wrapPem(QString::fromLatin1(container.toBase64()));
    container.fill('\0');
    result.publicKeyLine = QStringLiteral("ssh-ed25519 ") + QString::fromLatin1(publicBlob.toBase64()) +
                           QLatin1Char(' ') + comment;
    result.fingerprint = sshFingerprint(publicBlob);
    return result;
}

QString sshFingerprint(const QByteArray& blob) {
    QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64();
    digest.replace('=', QByteArray());
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest);
}

QString sshFingerprintFromLine(const QString& line) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList fields = line.trimmed().split(whiteSpace, Qt::SkipEmptyParts);
    if (fields.size() < 2)
        throw FormatError("Invalid SSH public key");
    const auto decoded =
        QByteArray::fromBase64Encoding(fields[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters beyond Latin-1 into '?', which the decoder refuses.
    if (!decoded)
        throw FormatError("Invalid Base64 in SSH public key");
    return sshFingerprint(*decoded);
}

} // namespace velmor
