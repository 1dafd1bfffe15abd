/*
 * Finds the running program's version once, cleans it up and compares versions by number.
 * currentAppVersion reads it through readAppVersion, from the file's version resource on Windows
 * and from a build-time macro elsewhere, and both routes pass through normalizeProductVersion.
 * Failures on the way are not raised: they come out as empty text and end as "0.0.0".
 */
#include "updates/app_version.h"

#include "common/platform.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
// Without the min/max macros, which clash with the standard library.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
// clang-format on
#include <cwchar>
#include <vector>
#endif

#ifndef VELMOR_APP_VERSION
// Off Windows, a build that does not define the macro therefore reports "0.0.0".
#define VELMOR_APP_VERSION ""
#endif

namespace velmor {

namespace {

#ifdef Q_OS_WIN
// The "ProductVersion" string of the running program file's version resource, in the
// first language/code page the resource lists; empty when there is none.
QString readProductVersion() {
    const std::wstring path = QCoreApplication::applicationFilePath().toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
        return {};
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT translationBytes = 0;
    // The pointers VerQueryValueW returns lie inside data, so data must live until the text has
    // been copied into the returned QString.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &translationBytes) ||
        translationBytes < sizeof(Translation))
        return {};
    // Both numbers are written as four hex digits with leading zeros: language 0x0409 and code
    // page 0x04B0 give the block name "040904b0".
    const QString key = QStringLiteral("\\StringFileInfo\\%1%2\\ProductVersion")
                            .arg(translations[0].language, 4, 16, QLatin1Char('0'))
                            .arg(translations[0].codePage, 4, 16, QLatin1Char('0'));
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), reinterpret_cast<LPCWSTR>(key.utf16()), reinterpret_cast<void**>(&value),
                        &length) ||
        !value || length == 0)
        return {};
    // length counts the terminating zero when there is one.
    return QString::fromWCharArray(value, static_cast<int>(wcsnlen(value, length)));
}
#endif

QString readAppVersion() {
#ifdef Q_OS_WIN
    return normalizeProductVersion(readProductVersion());
#else
    return normalizeProductVersion(QStringLiteral(VELMOR_APP_VERSION));
#endif
}

} // namespace

QString normalizeProductVersion(const QString& productVersion) {
    // Trimming comes after the cut, so "1.4.0 +17" gives "1.4.0" and "+17" gives "0.0.0".
    const QString cut = productVersion.section(QLatin1Char('+'), 0, 0).trimmed();
    return cut.isEmpty() ? QStringLiteral("0.0.0") : cut;
}

QString currentAppVersion() {
    // Thread-safe one-time initialisation; the version cannot change while running.
    static const QString version = readAppVersion();
    return version;
}

QString currentUpdatePlatform() {
    return platform::platformKey();
}

QList<qint64> _numericParts(const QString& version) {
    const QString core = version.section(QLatin1Char('+'), 0, 0).section(QLatin1Char('-'), 0, 0);
    QList<qint64> parts;
    // Splitting empty text still yields one empty piece, so the list is never empty. A number too
    // large for qint64 fails to parse and counts as 0.
    for (const QString& piece : core.split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 value = piece.trimmed().toLongLong(&ok);
        parts.append(ok ? value : 0);
    }
    return parts;
}

int compareVersions(const QString& a, const QString& b) {
    const QList<qint64> left = _numericParts(a);
    const QList<qint64> right = _numericParts(b);
    const qsizetype count = left.size() > right.size() ? left.size() : right.size();
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        // The first difference decides, as numbers and not as text: 1.10 is newer than 1.9, and
        // 1.2 is older than 1.2.0.1.
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace velmor
