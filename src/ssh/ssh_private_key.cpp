#include "ssh/ssh_private_key.h"

#include "common/errors.h"
#include "ssh/ssh_public_key.h"

#include <QStringList>

namespace velmor::sshkey {

namespace {

const QString kOpenSsh = QStringLiteral("OPENSSH PRIVATE KEY");
const QString kPkcs1Rsa = QStringLiteral("RSA PRIVATE KEY");
const QString kSec1Ec = QStringLiteral("EC PRIVATE KEY");

struct PemBlock {
    QString label;
    QStringList headers; // "Name: value" lines ahead of the body
    QString body;        // Base64, white space removed
};

bool isPemLabel(QStringView label) {
    if (label.isEmpty() || label.size() > 64)
        return false;
    for (const QChar c : label) {
        const char16_t u = c.unicode();
        if (!((u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u' '))
            return false;
    }
    return true;
}

// Every "-----BEGIN <label>-----" ... "-----END <label>-----" block, in order; a BEGIN
// line without its END is skipped. Scanned by hand rather than with a regular
// expression: keys are read on the SSH worker thread, and a regular expression there
// leaves a per-thread JIT stack in Qt Core that the MinGW build frees wrongly when the
// thread ends (a crash at the end of every session).
std::vector<PemBlock> splitPemBlocks(const QString& text) {
    const QString begin = QStringLiteral("-----BEGIN ");
    const QString dashes = QStringLiteral("-----");
    std::vector<PemBlock> blocks;
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(begin, from)) >= 0;) {
        from = at + 1;
        const qsizetype labelStart = at + begin.size();
        const qsizetype labelEnd = text.indexOf(dashes, labelStart);
        if (labelEnd < 0)
            break;
        const QString label = text.mid(labelStart, labelEnd - labelStart);
        if (!isPemLabel(label))
            continue;
        const QString end = QStringLiteral("-----END ") + label + dashes;
        const qsizetype bodyStart = labelEnd + dashes.size();
        const qsizetype endAt = text.indexOf(end, bodyStart);
        if (endAt < 0)
            continue;
        from = endAt + end.size();

        PemBlock pem;
        pem.label = label;
        bool inHeaders = true;
        for (QString line : text.mid(bodyStart, endAt - bodyStart).split(QLatin1Char('\n'))) {
            line = line.trimmed();
            if (inHeaders && line.contains(QLatin1Char(':'))) {
                pem.headers.append(line);
                continue;
            }
            if (!line.isEmpty())
                inHeaders = false;
            line.removeIf([](QChar c) { return c.isSpace(); });
            pem.body += line;
        }
        blocks.push_back(std::move(pem));
    }
    return blocks;
}

// The block rebuilt in the plain form every PEM reader accepts.
QByteArray canonicalPem(const PemBlock& pem) {
    QByteArray text = "-----BEGIN " + pem.label.toLatin1() + "-----\n";
    if (!pem.headers.isEmpty())
        text += pem.headers.join(QLatin1Char('\n')).toLatin1() + "\n\n";
    const QByteArray body = pem.body.toLatin1();
    for (qsizetype i = 0; i < body.size(); i += 64)
        text += body.mid(i, 64) + '\n';
    text += "-----END " + pem.label.toLatin1() + "-----\n";
    return text;
}

std::optional<quint32> bcryptRounds(const QByteArray& options) {
    // string salt, uint32 rounds
    if (options.size() < 4)
        return std::nullopt;
    auto u32 = [&](qsizetype at) {
        const auto* p = reinterpret_cast<const unsigned char*>(options.constData() + at);
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    };
    const quint32 saltSize = u32(0);
    if (qint64(saltSize) + 8 > options.size())
        return std::nullopt;
    return u32(4 + saltSize);
}

[[noreturn]] void fail(const QString& text) {
    throw FormatError(text);
}

// Checks what libssh cannot report precisely, so that each failure gets its own text.
void precheckOpenSsh(const QByteArray& pem, bool havePassphrase) {
    const auto container = readOpenSshContainer(QString::fromLatin1(pem));
    if (!container || !container->privateSection)
        fail(QStringLiteral("Invalid private key"));
    static const QStringList supportedTypes = {
        QStringLiteral("ssh-ed25519"), QStringLiteral("ssh-rsa"), QStringLiteral("ecdsa-sha2-nistp256"),
        QStringLiteral("ecdsa-sha2-nistp384"), QStringLiteral("ecdsa-sha2-nistp521")};
    if (!supportedTypes.contains(container->keyType))
        fail(QStringLiteral("Unsupported key type: ") + container->keyType);
    if (container->keyCount != 1)
        fail(QStringLiteral("Invalid private key"));

    if (container->cipherName == QLatin1String("none")) {
        if (havePassphrase)
            fail(QStringLiteral("Passphrase is not required for unencrypted keys"));
        const QByteArray& section = *container->privateSection;
        if (section.size() < 8 || section.left(4) != section.mid(4, 4))
            fail(QStringLiteral("Invalid private key"));
        return;
    }
    static const QStringList supportedCiphers = {QStringLiteral("aes128-ctr"), QStringLiteral("aes192-ctr"),
                                                 QStringLiteral("aes256-ctr"), QStringLiteral("aes128-cbc"),
                                                 QStringLiteral("aes192-cbc"), QStringLiteral("aes256-cbc")};
    if (!supportedCiphers.contains(container->cipherName))
        fail(QStringLiteral("Unsupported key cipher: ") + container->cipherName);
    if (container->kdfName != QLatin1String("bcrypt"))
        fail(QStringLiteral("Unsupported key derivation: ") + container->kdfName);
    const auto rounds = bcryptRounds(container->kdfOptions);
    if (!rounds || *rounds == 0 || *rounds > kMaxKdfRounds)
        fail(QStringLiteral("Invalid private key"));
    if (!havePassphrase)
        fail(QStringLiteral("Private key is encrypted"));
}

bool supportedKeyType(ssh_keytypes_e type) {
    switch (type) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
        return true;
    default:
        return false;
    }
}

UniqueSshKey importBlock(const PemBlock& block, const std::optional<QString>& passphrase) {
    const bool havePassphrase = passphrase && !passphrase->isEmpty();
    if (block.label != kOpenSsh && block.label != kPkcs1Rsa && block.label != kSec1Ec)
        fail(QStringLiteral("Unsupported key type: ") + block.label);
    if (block.body.isEmpty() ||
        !QByteArray::fromBase64Encoding(block.body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors))
        fail(QStringLiteral("Invalid private key"));

    const QByteArray pem = canonicalPem(block);
    bool encrypted = false;
    if (block.label == kOpenSsh) {
        precheckOpenSsh(pem, havePassphrase);
        encrypted = havePassphrase;
    } else {
        encrypted = block.headers.join(QLatin1Char('\n')).contains(QLatin1String("ENCRYPTED"));
        if (encrypted && !havePassphrase)
            fail(QStringLiteral("passphrase is required for encrypted key"));
    }

    // Never a null passphrase: for an encrypted PEM key that would let the crypto
    // library ask on the process's terminal.
    const QByteArray secret = havePassphrase ? passphrase->toUtf8() : QByteArray("");
    ssh_key raw = nullptr;
    const int rc = ssh_pki_import_privkey_base64(pem.constData(), secret.constData(), nullptr, nullptr, &raw);
    UniqueSshKey key(raw);
    if (rc != SSH_OK || !key)
        fail(encrypted ? QStringLiteral("Invalid passphrase") : QStringLiteral("Invalid private key"));
    if (!supportedKeyType(ssh_key_type(key.get())))
        fail(QStringLiteral("Unsupported key type: ") +
             QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(key.get()))));
    return key;
}

} // namespace

std::vector<UniqueSshKey> importPrivateKeys(const QString& text, const std::optional<QString>& passphrase) {
    const std::vector<PemBlock> blocks = splitPemBlocks(text);
    if (blocks.empty())
        fail(QStringLiteral("Invalid private key"));
    std::vector<UniqueSshKey> keys;
    for (const PemBlock& block : blocks)
        keys.push_back(importBlock(block, passphrase));
    return keys;
}

} // namespace velmor::sshkey
