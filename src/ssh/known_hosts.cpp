#include "ssh/known_hosts.h"

#include "common/errors.h"
#include "common/platform.h"
#include "ssh/ssh_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <mutex>

namespace velmor {

namespace {

// Serialises read-modify-write cycles of every known-hosts file in the process.
std::mutex& fileLock() {
    static std::mutex lock;
    return lock;
}

// "[host]:port" with the host lower-cased and percent-encoded except for ":", so that
// no host text can add fields or lines to the file ("[" and "]" are encoded) and an
// IPv6 literal reads as usual: "[::1]:2222", the same with or without brackets.
QByteArray hostKey(const QString& host, int port) {
    return '[' + QUrl::toPercentEncoding(bareHost(host).toLower(), ":") + "]:" + QByteArray::number(port);
}

// The file's lines; none when there is no file. A file that is there but cannot be
// read (no permission, locked by another program, not a regular file) raises
// StateError: taking it for empty would remember every host anew and write the file
// over, losing every key it holds.
QList<QByteArray> readLines(const QString& path) {
    QFile f(path);
    if (!platform::openPrivate(f, QIODevice::ReadOnly)) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            return {};
        throw StateError(QStringLiteral("Could not read the known hosts file: ") + f.errorString());
    }
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("Could not read the known hosts file: ") + f.errorString());
    QList<QByteArray> lines = data.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

std::optional<KnownHosts::Entry> findEntry(const QList<QByteArray>& lines, const QByteArray& key) {
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3 && fields[0] == key)
            return KnownHosts::Entry{QString::fromUtf8(fields[1]), QString::fromUtf8(fields[2])};
    }
    return std::nullopt;
}

void writeLines(const QString& path, const QList<QByteArray>& lines) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!platform::makePrivateFolder(folder))
        throw StateError(QStringLiteral("Could not write the known hosts file: cannot create the folder ") +
                         QDir::toNativeSeparators(folder));
    QSaveFile f(path);
    // Private before the first byte, so the file that replaces the old one is too.
    if (!f.open(QIODevice::WriteOnly) || !platform::makePrivate(f))
        throw StateError(QStringLiteral("Could not write the known hosts file: ") + f.errorString());
    for (const QByteArray& line : lines)
        f.write(line + '\n');
    if (!f.commit())
        throw StateError(QStringLiteral("Could not write the known hosts file: ") + f.errorString());
}

QList<QByteArray> withoutEntry(const QList<QByteArray>& lines, const QByteArray& key) {
    QList<QByteArray> kept;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields[0] != key)
            kept.append(line);
    }
    return kept;
}

QByteArray entryLine(const QByteArray& key, const QString& keyType, const QString& fingerprint) {
    // Key types and fingerprints come from our own code, but never let a space or a
    // line break through.
    auto field = [](const QString& text) {
        return QUrl::toPercentEncoding(text, "@:+/=-.");
    };
    return key + ' ' + field(keyType) + ' ' + field(fingerprint);
}

} // namespace

KnownHosts::KnownHosts(QString filePath) : _filePath(std::move(filePath)) {}

QString KnownHosts::defaultPath() {
    return platform::appDataDir() + QStringLiteral("/known_hosts");
}

std::optional<KnownHosts::Entry> KnownHosts::lookup(const QString& host, int port) const {
    std::lock_guard guard(fileLock());
    return findEntry(readLines(_filePath), hostKey(host, port));
}

void KnownHosts::remember(const QString& host, int port, const QString& keyType, const QString& fingerprint) {
    std::lock_guard guard(fileLock());
    const QByteArray key = hostKey(host, port);
    QList<QByteArray> lines = withoutEntry(readLines(_filePath), key);
    lines.append(entryLine(key, keyType, fingerprint));
    writeLines(_filePath, lines);
}

void KnownHosts::forget(const QString& host, int port) {
    std::lock_guard guard(fileLock());
    const QList<QByteArray> lines = readLines(_filePath);
    const QList<QByteArray> kept = withoutEntry(lines, hostKey(host, port));
    if (kept.size() != lines.size())
        writeLines(_filePath, kept);
}

KnownHosts::Verdict KnownHosts::check(const QString& host, int port, const QString& keyType,
                                      const QString& fingerprint, Entry* remembered) {
    std::lock_guard guard(fileLock());
    const QByteArray key = hostKey(host, port);
    QList<QByteArray> lines = readLines(_filePath);
    if (const auto entry = findEntry(lines, key)) {
        if (remembered)
            *remembered = *entry;
        return entry->fingerprint == fingerprint ? Verdict::Matches : Verdict::Mismatch;
    }
    lines.append(entryLine(key, keyType, fingerprint));
    writeLines(_filePath, lines);
    return Verdict::Remembered;
}

} // namespace velmor
