#include "updates/update_installer.h"

#include "common/errors.h"
#include "crypto/base64.h"
#include "crypto/openssl_thread.h"
#include "sync/reply_limits.h"
#include "updates/update_signature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <qcorofuture.h>
#include <qcoronetworkreply.h>

namespace velmor {

namespace {

const QString kFallbackName = QStringLiteral("velmor-setup.exe");
const QString kScriptName = QStringLiteral("apply-update.ps1");
// Leaves room for the temporary folder's path within the 260 characters older Windows
// programs accept for a whole path.
constexpr qsizetype kMaxNameLength = 80;

// The characters PowerShell reads as a single quote: the apostrophe and the four
// typographic single quotes U+2018 to U+201B.
bool isPowerShellQuote(QChar c) {
    return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B);
}

// Windows opens a device, not a file, for these names, whatever the extension.
bool isReservedDeviceName(const QString& name) {
    const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
    static const QStringList fixed{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                   QStringLiteral("NUL")};
    if (fixed.contains(stem))
        return true;
    return stem.size() == 4 &&
           (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3).isDigit();
}

void removeQuietly(const QString& path) {
    QFile::remove(path);
}

QString downloadFailure(const QString& reason) {
    return QStringLiteral("Download failed: ") + reason;
}

// The installer's size as the response announces it; none without a Content-Length,
// or when a content encoding makes that the size of something else.
std::optional<qint64> announcedSize(const QNetworkReply& reply) {
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (encoding == "gzip" || encoding == "deflate" || encoding == "compress")
        return std::nullopt;
    if (!reply.hasRawHeader("Content-Length"))
        return std::nullopt;
    bool ok = false;
    const qint64 length = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
    return ok && length >= 0 ? std::optional<qint64>(length) : std::nullopt;
}

// GET `url` into `path`. The file is deleted again when the download fails.
QCoro::Task<void> download(const QUrl& url, const QString& path, const InstallProgress& onProgress,
                           int receiveTimeoutMs) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw VelmorError(QStringLiteral("Could not save the installer: ") + file.errorString());

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);

    QString writeError;
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QNetworkReply* r = reply.get();
    ReplyLimits limits(r, {.receive = std::chrono::milliseconds(receiveTimeoutMs)});
    auto successStatus = [r] {
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return status >= 200 && status <= 299;
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, [&, r] {
        const QByteArray chunk = r->readAll();
        if (writeError.isEmpty() && file.write(chunk) != chunk.size()) {
            writeError = file.errorString();
            r->abort();
        }
    });
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&, r](qint64 received, qint64 total) {
        // Qt reports a made-up total at the end of a download of unknown size; only
        // an announced size counts.
        if (onProgress && total > 0 && successStatus() && announcedSize(*r))
            onProgress(std::min(1.0, static_cast<double>(received) / static_cast<double>(total)));
    });
    co_await qCoro(r).waitForFinished();

    if (r->isOpen()) {
        const QByteArray rest = r->readAll();
        if (writeError.isEmpty() && !rest.isEmpty() && file.write(rest) != rest.size())
            writeError = file.errorString();
    }
    const qint64 written = file.pos();
    if (writeError.isEmpty() && !file.flush())
        writeError = file.errorString();
    file.close();

    QString failure;
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!writeError.isEmpty())
        failure = QStringLiteral("Could not save the installer: ") + writeError;
    else if (limits.timedOut())
        failure = downloadFailure(limits.reason() + QLatin1Char('.'));
    else if (status.isValid() && !successStatus())
        failure = downloadFailure(QStringLiteral("the server answered with status %1.").arg(status.toInt()));
    else if (r->error() != QNetworkReply::NoError)
        failure = downloadFailure(r->errorString());
    else if (const auto size = announcedSize(*r); size && *size != written)
        failure = downloadFailure(
            QStringLiteral("the connection ended after %1 of %2 bytes.").arg(written).arg(*size));
    else if (!status.isValid() && url.scheme().startsWith(QLatin1String("http")))
        failure = downloadFailure(QStringLiteral("the server sent no answer."));
    if (!failure.isEmpty()) {
        removeQuietly(path);
        throw ApiException(failure, status.isValid() ? std::optional<int>(status.toInt()) : std::nullopt);
    }
}

enum class Verdict { Ok, Checksum, SignatureMissing, Signature, NoKey };

// Both checks on one worker thread; the file is read twice but never held whole.
Verdict verify(const QString& path, const UpdateInfo& info, const QByteArray& publicKey) {
    const QString expected = info.sha256.value_or(QString()).trimmed().toLower();
    if (expected.isEmpty())
        return Verdict::Checksum;
    QString actual;
    try {
        actual = sha256FileHex(path);
    } catch (const VelmorError&) {
        return Verdict::Checksum;
    }
    if (actual != expected)
        return Verdict::Checksum;
    if (!info.signature || info.signature->trimmed().isEmpty())
        return Verdict::SignatureMissing;
    if (publicKey.size() != 32)
        return Verdict::NoKey;
    QByteArray signature;
    try {
        signature = decodeBase64Strict(info.signature->trimmed());
    } catch (const FormatError&) {
        return Verdict::Signature;
    }
    return verifyEd25519File(path, signature, publicKey) ? Verdict::Ok : Verdict::Signature;
}

} // namespace

InstallHandOver defaultInstallHandOver() {
#ifdef Q_OS_WIN
    return InstallHandOver::ApplyScript;
#else
    return InstallHandOver::KeepVerifiedInstaller;
#endif
}

QString _ps(const QString& text) {
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (const QChar c : text) {
        quoted += c;
        if (isPowerShellQuote(c))
            quoted += c; // a doubled quote of any of the kinds stands for the second one
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

QString installerFileName(const QUrl& url, InstallHandOver handOver) {
    // The segment is cut from the encoded path so that a decoded "%2F" stays inside it
    // and is caught below rather than splitting the segment.
    const QString encoded = url.path(QUrl::FullyEncoded);
    const QString last =
        QUrl::fromPercentEncoding(encoded.mid(encoded.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..") ||
        last.contains(QLatin1Char('/')) || last.contains(QLatin1Char('\\')))
        return kFallbackName;

    // The name comes from the server and ends up inside the apply script and on the
    // file system: only plain ASCII letters, digits, ".", "-" and "_" are kept, one "_"
    // for each other character (a character outside the BMP counts once).
    QString name;
    for (const char32_t c : last.toUcs4()) {
        const bool safe = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                          c == U'.' || c == U'-' || c == U'_';
        name += safe ? QChar(static_cast<char16_t>(c)) : QLatin1Char('_');
    }
    const bool runs = handOver == InstallHandOver::ApplyScript;
    const QLatin1String exe(".exe");
    if (runs && !name.endsWith(exe, Qt::CaseInsensitive))
        name += exe;
    if (name.size() > kMaxNameLength) {
        // Cut the stem, keep the extension the file is opened or run by.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        name = name.left(kMaxNameLength - extension.size()) + extension;
    }
    if (isReservedDeviceName(name))
        return kFallbackName;
    return name;
}

QByteArray applyScriptText(qint64 processId, const QString& installerPath, const QString& programPath,
                           const QString& scriptPath) {
    const QStringList lines{
        QStringLiteral("$ErrorActionPreference = 'SilentlyContinue'"),
        QStringLiteral("Wait-Process -Id %1 -Timeout 120").arg(processId),
        QStringLiteral("Start-Sleep -Seconds 3"),
        QStringLiteral("Start-Process -FilePath ") + _ps(installerPath) +
            QStringLiteral(" -ArgumentList '/S' -Wait"),
        QStringLiteral("Start-Process -FilePath ") + _ps(programPath),
        QStringLiteral("Remove-Item -LiteralPath ") + _ps(scriptPath) + QStringLiteral(" -Force"),
    };
    // Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code
    // page, where the UTF-8 bytes of a non-ASCII path turn into other characters (some
    // of them quotes); with the mark it reads UTF-8.
    return QByteArray("\xEF\xBB\xBF") + lines.join(QStringLiteral("\r\n")).toUtf8();
}

QString sha256FileHex(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VelmorError(QStringLiteral("Could not read the installer: ") + file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            throw VelmorError(QStringLiteral("Could not read the installer: ") + file.errorString());
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QCoro::Task<InstallResult> installUpdate(UpdateInfo info, InstallProgress onProgress,
                                         InstallOptions options) {
    const std::shared_ptr<UpdateInstallerIo> io = options.io ? options.io : makeSystemUpdateInstallerIo();
    const QByteArray publicKey = options.publicKey ? *options.publicKey : buildUpdatePublicKey();

    QTemporaryDir dir(QDir(io->tempPath()).filePath(QStringLiteral("velmor-update-XXXXXX")));
    if (!dir.isValid())
        throw VelmorError(QStringLiteral("Could not create a folder for the update: ") + dir.errorString());
    dir.setAutoRemove(false);

    InstallResult result;
    result.folder = QDir::toNativeSeparators(dir.path());
    result.installerPath = result.folder + QDir::separator() + installerFileName(info.url, options.handOver);

    co_await download(info.url, result.installerPath, onProgress, options.receiveTimeoutMs);

    // Built before the co_await: GCC 12 destroys temporaries of a co_await
    // expression twice when they hold captures.
    QFuture<Verdict> checking = QtConcurrent::run([path = result.installerPath, info, publicKey] {
        const OpenSslThreadRelease release;
        return verify(path, info, publicKey);
    });
    const Verdict verdict = co_await checking;
    if (verdict != Verdict::Ok) {
        removeQuietly(result.installerPath);
        switch (verdict) {
        case Verdict::Checksum:
            throw VelmorError(kChecksumFailed);
        case Verdict::SignatureMissing:
            throw VelmorError(kSignatureMissing);
        case Verdict::NoKey:
            throw VelmorError(kNoPublisherKey);
        case Verdict::Signature:
        case Verdict::Ok:
            throw VelmorError(kSignatureFailed);
        }
    }

    if (options.handOver == InstallHandOver::KeepVerifiedInstaller)
        co_return result;

    const QString scriptPath = result.folder + QDir::separator() + kScriptName;
    QFile script(scriptPath);
    const QByteArray text =
        applyScriptText(io->processId(), result.installerPath, io->programPath(), scriptPath);
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) || script.write(text) != text.size() ||
        !script.flush())
        throw VelmorError(QStringLiteral("Could not write the update script: ") + script.errorString());
    script.close();

    io->startDetached(QStringLiteral("powershell.exe"),
                      {QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"),
                       QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-File"),
                       scriptPath});
    result.handedOver = true;
    io->exitProgram(0);
    co_return result;
}

} // namespace velmor
