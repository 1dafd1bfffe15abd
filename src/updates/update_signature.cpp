/*
 * Supplies the publisher key compiled into the build and checks a file against a detached Ed25519
 * signature with OpenSSL. Neither function reports a bad key or file by throwing: the first
 * returns an empty key, the second false. The two fit together, since an empty key fails the
 * length test that opens the verification.
 */
#include "updates/update_signature.h"

#include "common/errors.h"
#include "crypto/base64.h"

#include <QFile>
#include <memory>
#include <openssl/evp.h>

#ifndef VELMOR_UPDATE_PUBLIC_KEY
#define VELMOR_UPDATE_PUBLIC_KEY ""
#endif

namespace velmor {

QByteArray buildUpdatePublicKey() {
    try {
        const QByteArray key = decodeBase64Strict(QStringLiteral(VELMOR_UPDATE_PUBLIC_KEY));
        return key.size() == 32 ? key : QByteArray();
    } catch (const FormatError&) {
        return {};
    }
}

bool verifyEd25519File(const QString& path, const QByteArray& signature, const QByteArray& publicKey) {
    // Must come first: OpenSSL is handed the key's pointer with a fixed length of 32, so a shorter
    // array would be read past its end.
    if (signature.size() != 64 || publicKey.size() != 32)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    const uchar* data = nullptr;
    static const uchar empty = 0;
    if (size > 0) {
        // The mapping lasts as long as `file` is open, which covers the verification at the end of
        // the function.
        data = file.map(0, size);
        if (!data)
            return false;
    } else {
        // A file of zero bytes cannot be mapped. The pointer then refers to a dummy byte that is
        // not read, because the length passed on is still 0, and the signature is checked over an
        // empty message.
        data = &empty;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()), 32),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because OpenSSL refuses a separate digest for Ed25519.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 signs the message itself, not a digest: one call over all the bytes.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()), data, static_cast<size_t>(size)) == 1;
}

} // namespace velmor
