#pragma once
// Keys made by OpenSSH's ssh-keygen, for tests that compare with or read real key files.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

namespace velmor::test {

// A key pair written by ssh-keygen: the private key text and the public key line.
struct KeygenKey {
    QString privateKey;
    QString publicLine;
    QString fingerprint; // as ssh-keygen -l prints it
    QString path;        // the private key file
};

inline QString keygenBinary() {
    return QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
}

inline std::optional<QString> runKeygen(const QStringList& args) {
    QProcess p;
    p.start(keygenBinary(), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline QString readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Makes a key in `dir` with ssh-keygen: `type` "ed25519" or "rsa"; extra arguments
// such as {"-m", "PEM"}; an empty passphrase leaves it unencrypted.
inline std::optional<KeygenKey> makeKey(const QTemporaryDir& dir, const QString& name, const QString& type,
                                        const QString& comment, const QString& passphrase = {},
                                        const QStringList& extra = {}) {
    const QString path = dir.filePath(name);
    QStringList args{QStringLiteral("-q"),
                     QStringLiteral("-t"),
                     type,
                     QStringLiteral("-N"),
                     passphrase,
                     QStringLiteral("-C"),
                     comment,
                     QStringLiteral("-f"),
                     path};
    if (type == QLatin1String("rsa"))
        args << QStringLiteral("-b") << QStringLiteral("2048");
    args << extra;
    if (!runKeygen(args))
        return std::nullopt;
    const auto listed =
        runKeygen({QStringLiteral("-l"), QStringLiteral("-f"), path + QStringLiteral(".pub")});
    if (!listed)
        return std::nullopt;
    return KeygenKey{readText(path), readText(path + QStringLiteral(".pub")).trimmed(),
                     listed->split(QLatin1Char(' ')).value(1), path};
}

} // namespace velmor::test
