// Feeds hostile bytes to the key readers: the public key recovery and the private key
// import, as raw text and wrapped in each PEM armour they accept.
#include "ssh/ssh_private_key.h"
#include "ssh/ssh_public_key.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace {

QString armoured(const char* label, const QByteArray& body, const QByteArray& headers = {}) {
    return QStringLiteral("-----BEGIN %1-----\n").arg(QLatin1String(label)) + QString::fromLatin1(headers) +
           QString::fromLatin1(body.toBase64()) +
           QStringLiteral("\n-----END %1-----\n").arg(QLatin1String(label));
}

void import(const QString& text, const std::optional<QString>& passphrase) {
    try {
        velmor::sshkey::importPrivateKeys(text, passphrase);
    } catch (const std::exception&) {
        // Refusals are expected; only crashes and over-reads count.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int mode = data[0] % 6;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (mode) {
    case 0:
        velmor::tryExtractOpenSshPublicKey(QString::fromUtf8(bytes), QStringLiteral(" c "));
        break;
    case 1: {
        const QString text = armoured("OPENSSH PRIVATE KEY", bytes);
        velmor::tryExtractOpenSshPublicKey(text);
        import(text, std::nullopt);
        break;
    }
    case 2:
        import(armoured("OPENSSH PRIVATE KEY", bytes), QStringLiteral("passphrase"));
        break;
    case 3:
        import(armoured("RSA PRIVATE KEY", bytes), std::nullopt);
        break;
    case 4:
        import(armoured("EC PRIVATE KEY", bytes), std::nullopt);
        break;
    default:
        import(QString::fromUtf8(bytes), QStringLiteral("passphrase"));
        break;
    }
    return 0;
}
