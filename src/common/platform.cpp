/*
 * Picks names and file permissions by operating system at compile time. Outside Windows, one pair
 * of mode constants serves the folder and file helpers, which apply them by path or on the open
 * file. On Windows the helpers leave permissions alone.
 */
#include "common/platform.h"

#include <QDir>
#include <QStandardPaths>

namespace velmor::platform {

QString deviceName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows PC");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Mac");
#else
    // Any system other than Windows and macOS ends here, not just Linux.
    return QStringLiteral("Linux PC");
#endif
}

QString platformKey() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString appDataDir() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("velmor"));
}

namespace {

#ifndef Q_OS_WIN
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// The owner's execute bit is what lets the owner enter the folder and reach the files in it; read
// and write alone would not.
constexpr QFileDevice::Permissions kPrivateFolder = kPrivateFile | QFileDevice::ExeOwner;
#endif

} // namespace

bool makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path))
        return false;
#ifndef Q_OS_WIN
    QFile::setPermissions(path, kPrivateFolder);
#endif
    return true;
}

bool openPrivate(QFile& file, QIODevice::OpenMode mode) {
#ifdef Q_OS_WIN
    return file.open(mode);
#else
    if (!file.open(mode, kPrivateFile))
        return false;
    // The mode above applies only to a file the open created. By path, so that a
    // failure leaves no error on the open file.
    QFile::setPermissions(file.fileName(), kPrivateFile);
    return true;
#endif
}

bool makePrivate(QFileDevice& file) {
#ifdef Q_OS_WIN
    Q_UNUSED(file);
    return true;
#else
    return file.setPermissions(kPrivateFile);
#endif
}

} // namespace velmor::platform
