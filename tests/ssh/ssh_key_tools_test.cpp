// Key generation, fingerprints and public key recovery, checked against OpenSSH's
// own ssh-keygen where it can judge, and against hostile container bytes.
#include "common/errors.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_private_key.h"
#include "ssh/ssh_public_key.h"
#include "support/peers.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::sshkey;

namespace {

QString keygen() {
    return QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
}

// Runs ssh-keygen with the arguments; returns its standard output, or nothing when it
// failed.
std::optional<QString> runKeygen(const QStringList& args) {
    QProcess p;
    p.start(keygen(), args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString firstTwoFields(const QString& line) {
    return line.trimmed().split(QLatin1Char(' ')).mid(0, 2).join(QLatin1Char(' '));
}

// The container bytes that a PEM text of ours carries.
QByteArray containerOf(const QString& pem) {
    QString body = pem;
    body.remove(QLatin1String(kPemBegin)).remove(QLatin1String(kPemEnd));
    body.removeIf([](QChar c) { return c.isSpace(); });
    return QByteArray::fromBase64(body.toLatin1());
}

QString pemOf(const QByteArray& container) {
    return _wrapPem(QString::fromLatin1(container.toBase64()));
}

} // namespace

TEST(SshKeyGenerator, GeneratedKeyIsConsistentWithItsOwnReaders) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("ops laptop"));
    EXPECT_TRUE(key.publicKeyLine.startsWith(QLatin1String("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")));
    EXPECT_TRUE(key.publicKeyLine.endsWith(QLatin1String(" ops laptop")));
    EXPECT_EQ(key.fingerprint.size(), 7 + 43);
    EXPECT_EQ(key.fingerprint, sshFingerprintFromLine(key.publicKeyLine));

    const auto info = tryExtractOpenSshPublicKey(key.privateKeyText, QStringLiteral("ops laptop"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->publicKeyLine, key.publicKeyLine);
    EXPECT_EQ(info->fingerprint, key.fingerprint);
    EXPECT_EQ(info->keyBlob.size(), 51);

    // PEM form: armour lines, 70-column body, LF only, final LF, no blank lines.
    EXPECT_FALSE(key.privateKeyText.contains(QLatin1Char('\r')));
    EXPECT_TRUE(key.privateKeyText.endsWith(QLatin1Char('\n')));
    QStringList lines = key.privateKeyText.split(QLatin1Char('\n'));
    lines.removeLast();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), QLatin1String(kPemBegin));
    EXPECT_EQ(lines.last(), QLatin1String(kPemEnd));
    for (int i = 1; i < lines.size() - 1; ++i) {
        EXPECT_FALSE(lines[i].isEmpty());
        if (i < lines.size() - 2)
            EXPECT_EQ(lines[i].size(), 70);
        else
            EXPECT_LE(lines[i].size(), 70);
    }

    // Two keys never share material.
    EXPECT_NE(generateEd25519Key(QString()).publicKeyLine, generateEd25519Key(QString()).publicKeyLine);
    EXPECT_TRUE(generateEd25519Key(QString()).publicKeyLine.endsWith(QLatin1Char(' ')));
}

TEST(SshKeyGenerator, PrivateSectionIsPaddedToEightWithCountingBytes) {
    const QByteArray seed(32, 's');
    const QByteArray pub(32, 'p');
    for (int length = 0; length <= 24; ++length) {
        const QByteArray section = _privateKeyBlob(seed, pub, QString(length, QLatin1Char('c')), 0x01020304);
        EXPECT_EQ(section.size() % 8, 0) << length;
        const int padding = int(section.size()) - 131 - length;
        ASSERT_GE(padding, 1) << length;
        ASSERT_LE(padding, 8) << length;
        for (int i = 0; i < padding; ++i)
            EXPECT_EQ(section[131 + length + i], char(i + 1)) << length;
        EXPECT_EQ(section.left(8), QByteArray::fromHex("0102030401020304"));
    }
    EXPECT_EQ(_privateKeyBlob(seed, pub, QString(), 7).size(), 136);
    EXPECT_EQ(_privateKeyBlob(seed, pub, QStringLiteral("abc"), 7).size(), 136);
    EXPECT_EQ(_privateKeyBlob(seed, pub, QStringLiteral("abcde"), 7).size(), 144);
    // The comment is counted in UTF-8 bytes.
    EXPECT_EQ(_privateKeyBlob(seed, pub, QStringLiteral("\u00e9"), 7).size(), 136);
}

TEST(SshKeyGenerator, AsyncWrapperDeliversAKey) {
    const GeneratedSshKey key = QCoro::waitFor(generateEd25519KeyAsync(QStringLiteral("x")));
    EXPECT_EQ(key.fingerprint, sshFingerprintFromLine(key.publicKeyLine));
}

TEST(SshKeyGenerator, OpenSshToolsAcceptTheGeneratedKey) {
    VELMOR_REQUIRE_KEYGEN(!keygen().isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("id_ed25519"));
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("made-here"));
    writeFile(path, key.privateKeyText.toUtf8());

    // -y reads the private key (failing if it is encrypted or malformed) and prints the
    // public line; -l prints the fingerprint.
    const auto derived =
        runKeygen({QStringLiteral("-y"), QStringLiteral("-P"), QString(), QStringLiteral("-f"), path});
    ASSERT_TRUE(derived);
    EXPECT_EQ(firstTwoFields(*derived), firstTwoFields(key.publicKeyLine));
    const auto listed = runKeygen({QStringLiteral("-l"), QStringLiteral("-f"), path});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->contains(key.fingerprint)) << listed->toStdString();
}

TEST(SshFingerprint, MatchesOpenSshAndReadsOnlyTheSecondField) {
    VELMOR_REQUIRE_KEYGEN(!keygen().isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("k"));
    ASSERT_TRUE(
        runKeygen({QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-N"),
                   QString(), QStringLiteral("-C"), QStringLiteral("c"), QStringLiteral("-f"), path}));
    const QString line = readFile(path + QStringLiteral(".pub"));
    const auto listed =
        runKeygen({QStringLiteral("-l"), QStringLiteral("-f"), path + QStringLiteral(".pub")});
    ASSERT_TRUE(listed);
    const QString fp = sshFingerprintFromLine(line);
    EXPECT_TRUE(listed->contains(fp)) << listed->toStdString();
    const QString b64 = line.split(QLatin1Char(' '))[1];
    EXPECT_EQ(
        sshFingerprintFromLine(QStringLiteral("  \tanything ") + b64 + QStringLiteral(" more fields\r\n")),
        fp);
}

TEST(SshFingerprint, UnusableLinesFail) {
    try {
        sshFingerprintFromLine(QStringLiteral("ssh-ed25519"));
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Invalid SSH public key");
    }
    EXPECT_THROW(sshFingerprintFromLine(QStringLiteral("   ")), FormatError);
    EXPECT_THROW(sshFingerprintFromLine(QStringLiteral("ssh-ed25519 AAAA*AAA")), FormatError);
    EXPECT_THROW(sshFingerprintFromLine(QStringLiteral("ssh-ed25519 AAAA\u00e9AAA")), FormatError);
    // The decoded bytes are not parsed: any Base64 gives a fingerprint.
    EXPECT_EQ(sshFingerprintFromLine(QStringLiteral("x AAAA")), sshFingerprint(QByteArray(3, '\0')));
    EXPECT_EQ(sshFingerprint(QByteArray()),
              QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
}

TEST(SshPublicKey, ReadsThroughFormattingNoise) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("c"));
    const auto clean = tryExtractOpenSshPublicKey(key.privateKeyText);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->publicKeyLine.split(QLatin1Char(' ')).size(), 2);
    EXPECT_EQ(tryExtractOpenSshPublicKey(key.privateKeyText, QStringLiteral("  \t ")), clean);
    EXPECT_EQ(tryExtractOpenSshPublicKey(key.privateKeyText, QStringLiteral("  work  "))->publicKeyLine,
              clean->publicKeyLine + QStringLiteral(" work"));

    QString noisy = key.privateKeyText;
    noisy.replace(QLatin1Char('\n'), QStringLiteral("\r\n    "));
    noisy = QStringLiteral("Key for the build box:\r\n    ") + noisy + QStringLiteral("-- end of mail --");
    EXPECT_EQ(tryExtractOpenSshPublicKey(noisy), clean);
}

TEST(SshPublicKey, EncryptedKeysStillYieldTheirPublicKey) {
    VELMOR_REQUIRE_KEYGEN(!keygen().isEmpty());
    QTemporaryDir dir;
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) {
        const QString path = dir.filePath(QString::fromLatin1(type));
        ASSERT_TRUE(runKeygen({QStringLiteral("-q"), QStringLiteral("-t"), QString::fromLatin1(type),
                               QStringLiteral("-N"), QStringLiteral("secret pass"), QStringLiteral("-C"),
                               QStringLiteral("x"), QStringLiteral("-f"), path}));
        const auto info = tryExtractOpenSshPublicKey(readFile(path));
        ASSERT_TRUE(info) << type;
        EXPECT_EQ(info->publicKeyLine, firstTwoFields(readFile(path + QStringLiteral(".pub")))) << type;
    }
    // A PKCS#1 RSA key is not an OpenSSH container.
    const QString pem = dir.filePath(QStringLiteral("pkcs1"));
    ASSERT_TRUE(
        runKeygen({QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"),
                   QStringLiteral("2048"), QStringLiteral("-m"), QStringLiteral("PEM"), QStringLiteral("-N"),
                   QString(), QStringLiteral("-f"), pem}));
    ASSERT_TRUE(readFile(pem).startsWith(QLatin1String("-----BEGIN RSA PRIVATE KEY-----")));
    EXPECT_FALSE(tryExtractOpenSshPublicKey(readFile(pem)));
}

TEST(SshPublicKey, HostileTextsYieldNothing) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("c"));
    const QByteArray good = containerOf(key.privateKeyText);
    ASSERT_TRUE(tryExtractOpenSshPublicKey(pemOf(good)));

    // Offsets in our container: magic 15, "none" 8, "none" 8, "" 4, key count (at 35),
    // blob size (at 39), blob of 51 bytes (at 43), section size (at 94).
    auto patched = [&](int offset, const QByteArray& bytes) {
        QByteArray c = good;
        c.replace(offset, bytes.size(), bytes);
        return pemOf(c);
    };
    auto sizeField = [](qsizetype size) {
        QByteArray field;
        _writeUint32(field, std::uint32_t(size));
        return field;
    };
    struct Case {
        const char* what;
        QString text;
    };
    const Case cases[] = {
        {"empty", QString()},
        {"no end marker", QLatin1String(kPemBegin) + QStringLiteral("\nAAAA\n")},
        {"empty block", QLatin1String(kPemBegin) + QLatin1String(kPemEnd)},
        {"damaged Base64", QString(key.privateKeyText).replace(80, 1, QLatin1Char('*'))},
        {"non-Latin-1 in Base64", QString(key.privateKeyText).replace(80, 1, QChar(0x4E2D))},
        {"wrong magic", patched(0, "openssh-key-v2")},
        {"zero keys", patched(35, QByteArray::fromHex("00000000"))},
        {"huge blob size", patched(39, QByteArray::fromHex("ffffffff"))},
        {"blob size one past the end", patched(39, sizeField(good.size() - 43 + 1))},
        {"huge cipher name count", patched(15, QByteArray::fromHex("fffffff0"))},
        {"huge key type count", patched(43, QByteArray::fromHex("ffffffff"))},
        {"empty key type", patched(43, QByteArray::fromHex("00000000"))},
        {"negative-looking count", patched(23, QByteArray::fromHex("80000000"))},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(tryExtractOpenSshPublicKey(c.text)) << c.what;

    // Every truncation of the container before the end of the first blob yields
    // nothing; from there on the public key is still found.
    for (int length = 0; length < good.size(); ++length) {
        const auto info = tryExtractOpenSshPublicKey(pemOf(good.left(length)));
        if (length < 94)
            EXPECT_FALSE(info) << length;
        else
            EXPECT_TRUE(info) << length;
    }
}

// Blocks are found by their markers wherever they stand; a BEGIN without its own END
// (or with an unusable label) is passed over, not taken as the start of a block.
TEST(SshPrivateKey, BlocksAreFoundAmidNoiseAndStrayMarkers) {
    const QString a = generateEd25519Key(QStringLiteral("a")).privateKeyText;
    const QString b = generateEd25519Key(QStringLiteral("b")).privateKeyText;
    const QString stray = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n");
    struct Case {
        const char* what;
        QString text;
        std::size_t keys; // 0: FormatError
    };
    const Case cases[] = {
        {"two keys between words", QStringLiteral("first:\n") + a + QStringLiteral("then\r\n") + b + "bye", 2},
        {"an unterminated block before a key", stray + a, 1},
        {"a lower-case label before a key", QStringLiteral("-----BEGIN openssh key-----\n") + a, 1},
        {"an END of another label", QString(a).replace(QStringLiteral("END OPENSSH"), QStringLiteral("END RSA")), 0},
        {"markers only", QStringLiteral("-----BEGIN -----\n-----END -----"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.keys == 0) {
            EXPECT_THROW(importPrivateKeys(c.text, std::nullopt), FormatError);
            continue;
        }
        EXPECT_EQ(importPrivateKeys(c.text, std::nullopt).size(), c.keys);
    }
}
