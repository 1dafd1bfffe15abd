#include "ssh/ssh_public_key.h"

#include "ssh/ssh_key_generator.h"

#include <QByteArrayView>
#include <cstdint>

namespace velmor {

namespace {

// A read cursor over wire-encoded fields (uint32 big-endian, uint32-counted strings).
// Every read checks the bytes left first, so no count, however large, reads past the
// end. A read that yields nothing leaves the position unchanged, except readString,
// which keeps its 4 count bytes consumed when the body is missing.
class BlobReader {
public:
    BlobReader(QByteArrayView data, qsizetype position) : _data(data), _position(position) {}

    qsizetype position() const { return _position; }
    qsizetype remaining() const { return _data.size() - _position; }

    std::optional<std::uint32_t> readUint32() {
        if (remaining() < 4)
            return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(_data.data() + _position);
        _position += 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
               std::uint32_t(p[3]);
    }

    std::optional<QByteArrayView> readBytes(qint64 count) {
        if (count < 0 || count > remaining())
            return std::nullopt;
        const QByteArrayView view = _data.sliced(_position, qsizetype(count));
        _position += qsizetype(count);
        return view;
    }

    std::optional<QString> readString() {
        const auto count = readUint32();
        if (!count)
            return std::nullopt;
        const auto bytes = readBytes(qint64(*count));
        if (!bytes)
            return std::nullopt;
        return QString::fromUtf8(*bytes); // malformed sequences become U+FFFD
    }

private:
    QByteArrayView _data;
    qsizetype _position;
};

} // namespace

namespace sshkey {

std::optional<OpenSshContainer> readOpenSshContainer(const QString& text) {
    const QLatin1String begin(kPemBegin);
    const QLatin1String end(kPemEnd);
    const qsizetype start = text.indexOf(begin);
    if (start < 0)
        return std::nullopt;
    const qsizetype bodyStart = start + begin.size();
    const qsizetype stop = text.indexOf(end, bodyStart);
    if (stop < 0)
        return std::nullopt;

    QString body = text.mid(bodyStart, stop - bodyStart);
    body.removeIf([](QChar c) { return c.isSpace(); });
    // Anything beyond Latin-1 turns into '?', which the strict decoder refuses.
    const auto decoded =
        QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray& bytes = *decoded;
    if (bytes.size() < kMagicSize ||
        QByteArrayView(bytes).first(kMagicSize) != QByteArrayView(kMagic, kMagicSize))
        return std::nullopt;

    OpenSshContainer container;
    BlobReader reader(bytes, kMagicSize);
    const auto cipherName = reader.readString();
    const auto kdfName = reader.readString();
    const qsizetype kdfOptionsAt = reader.position() + 4;
    const auto kdfOptions = reader.readString();
    const auto keyCount = reader.readUint32();
    if (!cipherName || !kdfName || !kdfOptions || !keyCount || *keyCount == 0)
        return std::nullopt;
    const auto blobSize = reader.readUint32();
    if (!blobSize)
        return std::nullopt;
    const auto blob = reader.readBytes(qint64(*blobSize));
    if (!blob)
        return std::nullopt;
    BlobReader blobReader(*blob, 0);
    const auto keyType = blobReader.readString();
    if (!keyType || keyType->isEmpty())
        return std::nullopt;

    container.cipherName = *cipherName;
    container.kdfName = *kdfName;
    container.kdfOptions = bytes.mid(kdfOptionsAt, reader.position() - kdfOptionsAt);
    container.keyCount = *keyCount;
    container.publicBlob = blob->toByteArray();
    container.keyType = *keyType;

    // The private section follows the remaining public blobs.
    bool complete = true;
    for (quint32 i = 1; i < *keyCount && complete; ++i) {
        const auto size = reader.readUint32();
        complete = size && reader.readBytes(qint64(*size));
    }
    if (complete) {
        const auto sectionSize = reader.readUint32();
        if (sectionSize)
            if (const auto section = reader.readBytes(qint64(*sectionSize)))
                container.privateSection = section->toByteArray();
    }
    return container;
}

} // namespace sshkey

std::optional<SshPublicKeyInfo> tryExtractOpenSshPublicKey(const QString& text,
                                                           const std::optional<QString>& comment) {
    const auto container = sshkey::readOpenSshContainer(text);
    if (!container)
        return std::nullopt;
    SshPublicKeyInfo info;
    info.keyBlob = container->publicBlob;
    info.publicKeyLine = container->keyType + QLatin1Char(' ') + QString::fromLatin1(info.keyBlob.toBase64());
    const QString trimmedComment = comment ? comment->trimmed() : QString();
    if (!trimmedComment.isEmpty())
        info.publicKeyLine += QLatin1Char(' ') + trimmedComment;
    info.fingerprint = sshFingerprint(info.keyBlob);
    return info;
}

} // namespace velmor
