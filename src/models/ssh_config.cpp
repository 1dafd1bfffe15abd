#include "models/ssh_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmor {

namespace {

constexpr int kMaxIncludeDepth = 16;
// What a client configuration can reasonably hold, every included file together; more
// is not read at all (a device or a generated file that never ends).
constexpr qint64 kMaxTotalBytes = 4 * 1024 * 1024;

struct Line {
    QString keyword; // lower case
    QStringList args;
    QString where;
};

// "keyword args" or "keyword=args"; double quotes group an argument.
bool splitLine(const QString& raw, QString& keyword, QStringList& args) {
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
        return false;
    QStringList words;
    QString current;
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            any = true;
            continue;
        }
        // The first "=" may separate the keyword from its arguments.
        const bool separator = !quoted && (c.isSpace() || (c == QLatin1Char('=') && words.isEmpty()));
        if (separator) {
            if (any || !current.isEmpty())
                words << current;
            current.clear();
            any = false;
            continue;
        }
        current += c;
    }
    if (any || !current.isEmpty())
        words << current;
    if (words.isEmpty())
        return false;
    keyword = words.takeFirst().toLower();
    args = words;
    return !keyword.isEmpty();
}

QString expandHome(const QString& path, const QString& home) {
    if (path == QLatin1String("~"))
        return home;
    if (path.startsWith(QLatin1String("~/")))
        return home + path.mid(1);
    return path;
}

// Opens `path` for reading when it is a regular file, without waiting: a FIFO or a
// device is refused before anything is read from it (opening a FIFO for reading would
// wait for a writer). `why` says why not.
bool openRegular(QFile& file, const QString& path, QString& why) {
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        why = QStringLiteral("not a regular file");
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        why = file.errorString();
        return false;
    }
    return true;
#else
    if (!QFileInfo(path).isFile()) {
        why = QStringLiteral("not a regular file");
        return false;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = file.errorString();
        return false;
    }
    return true;
#endif
}

class Reader {
public:
    Reader(QString home) : _home(std::move(home)) {}

    void read(const QString& path, int depth) {
        if (error)
            return;
        if (depth > kMaxIncludeDepth) {
            error = QStringLiteral("%1: Include goes deeper than %2 files.").arg(path).arg(kMaxIncludeDepth);
            return;
        }
        // A file that includes itself, directly or further down, is read once.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && _open.contains(canonical)) {
            result.notes << QStringLiteral("%1 includes itself; read once.").arg(path);
            return;
        }
        QFile file;
        QString why;
        if (!openRegular(file, path, why)) {
            result.notes << QStringLiteral("%1 could not be read: %2").arg(path, why);
            return;
        }
        // Whole lines only: a line is never cut, so no part of one is read as another.
        const QByteArray data = file.read(kMaxTotalBytes - _bytes + 1);
        _bytes += data.size();
        if (_bytes > kMaxTotalBytes) {
            error = QStringLiteral("The configuration files hold more than %1 MiB in all.")
                        .arg(kMaxTotalBytes / (1024 * 1024));
            return;
        }
        if (file.error() != QFileDevice::NoError) {
            result.notes << QStringLiteral("%1 could not be read: %2").arg(path, file.errorString());
            return;
        }
        _open << canonical;
        const QString name = QFileInfo(path).fileName();
        int number = 0;
        for (const QByteArray& bytes : data.split('\n')) {
            ++number;
            QString keyword;
            QStringList args;
            if (!splitLine(QString::fromUtf8(bytes), keyword, args))
                continue;
            const QString where = QStringLiteral("%1, line %2").arg(name).arg(number);
            if (keyword == QLatin1String("include")) {
                for (const QString& pattern : args)
                    include(pattern, depth);
                if (error)
                    break;
                continue;
            }
            lines.append({keyword, args, where});
        }
        _open.removeLast();
    }

    void include(const QString& pattern, int depth) {
        QString path = expandHome(pattern, _home);
        if (QDir::isRelativePath(path))
            path = _home + QStringLiteral("/.ssh/") + path;
        const QFileInfo info(path);
        const QString fileName = info.fileName();
        if (!fileName.contains(QLatin1Char('*')) && !fileName.contains(QLatin1Char('?'))) {
            if (info.exists())
                read(path, depth + 1);
            return; // a missing file is no error for ssh either
        }
        const QDir folder = info.dir();
        for (const QString& entry : folder.entryList({fileName}, QDir::Files, QDir::Name))
            read(folder.filePath(entry), depth + 1);
    }

    SshConfigImport result;
    QList<Line> lines;
    std::optional<QString> error; // reading stopped here

private:
    QString _home;
    QStringList _open; // canonical paths of the files being read, outermost first
    qint64 _bytes = 0; // read so far, every file together
};

bool isPattern(const QString& name) {
    return name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')) || name.startsWith(QLatin1Char('!'));
}

// Whether a Host line's patterns take `name`: one pattern matches and no negated one.
bool blockMatches(const QStringList& patterns, const QString& name) {
    bool matched = false;
    for (const QString& p : patterns) {
        if (p.startsWith(QLatin1Char('!'))) {
            if (sshPatternMatches(p.mid(1), name))
                return false;
        } else if (sshPatternMatches(p, name)) {
            matched = true;
        }
    }
    return matched;
}

// "[address:]port" or "[v6]:port"; false when it is not that.
bool parseListen(const QString& text, QString& address, qint64& port) {
    QString portText = text;
    address.clear();
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1String("]:"));
        if (close < 0)
            return false;
        address = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        address = text.left(colon);
        portText = text.mid(colon + 1);
    }
    if (address == QLatin1String("*"))
        address = QStringLiteral("0.0.0.0");
    bool ok = false;
    port = portText.toLongLong(&ok);
    return ok && port >= 0 && port <= 65535;
}

// "host:port" or "[v6]:port".
bool parseTarget(const QString& text, QString& host, qint64& port) {
    QString address;
    if (!parseListen(text, address, port) || address.isEmpty() || port < 1)
        return false;
    host = address;
    return true;
}

} // namespace

bool sshPatternMatches(const QString& pattern, const QString& name) {
    const QString p = pattern.toLower();
    const QString n = name.toLower();
    // Iterative glob with backtracking to the last "*".
    qsizetype pi = 0, ni = 0, star = -1, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p.at(pi) == QLatin1Char('?') || p.at(pi) == n.at(ni))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p.at(pi) == QLatin1Char('*')) {
            star = pi++;
            mark = ni;
        } else if (star >= 0) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p.at(pi) == QLatin1Char('*'))
        ++pi;
    return pi == p.size();
}

SshConfigImport readSshConfig(const QString& path, const QString& home) {
    Reader reader(home);
    reader.read(path, 0);
    SshConfigImport& result = reader.result;
    if (reader.error) {
        // As ssh itself, which stops at such a file: nothing of it is taken.
        result.notes.clear();
        result.error = reader.error;
        return result;
    }

    // The blocks: the lines before the first Host or Match line apply to every host.
    struct Block {
        QStringList patterns; // empty: applies to all
        bool match = false;
        QList<Line> settings;
        QString where;
    };
    QList<Block> blocks{Block{}};
    for (const Line& line : std::as_const(reader.lines)) {
        if (line.keyword == QLatin1String("host")) {
            blocks.append({line.args, false, {}, line.where});
        } else if (line.keyword == QLatin1String("match")) {
            blocks.append({{}, true, {}, line.where});
            result.notes << QStringLiteral("%1: Match blocks are not imported.").arg(line.where);
        } else {
            blocks.last().settings.append(line);
        }
    }

    QStringList seen;
    for (const Block& block : std::as_const(blocks)) {
        if (block.match)
            continue;
        for (const QString& alias : block.patterns) {
            if (isPattern(alias) || seen.contains(alias.toLower()))
                continue;
            seen << alias.toLower();
            SshConfigHost host;
            host.alias = alias;
            host.source = block.where;
            bool haveHostName = false, haveUser = false, havePort = false, haveJump = false;
            for (const Block& b : std::as_const(blocks)) {
                if (b.match || (!b.patterns.isEmpty() && !blockMatches(b.patterns, alias)))
                    continue;
                for (const Line& s : b.settings) {
                    const QString first = s.args.value(0);
                    if (s.keyword == QLatin1String("hostname") && !haveHostName && !first.isEmpty()) {
                        haveHostName = true;
                        host.hostName = QString(first).replace(QLatin1String("%h"), alias);
                    } else if (s.keyword == QLatin1String("user") && !haveUser && !first.isEmpty()) {
                        haveUser = true;
                        host.user = first;
                    } else if (s.keyword == QLatin1String("port") && !havePort) {
                        bool ok = false;
                        const qint64 port = first.toLongLong(&ok);
                        if (ok && port >= 1 && port <= 65535) {
                            havePort = true;
                            host.port = port;
                        } else {
                            result.notes << QStringLiteral("%1: Port %2 is not a port; 22 is used.")
                                                .arg(s.where, first);
                        }
                    } else if (s.keyword == QLatin1String("proxyjump") && !haveJump && !first.isEmpty()) {
                        haveJump = true;
                        if (first.compare(QLatin1String("none"), Qt::CaseInsensitive) != 0)
                            host.proxyJump = first;
                    } else if (s.keyword == QLatin1String("identityfile") && !first.isEmpty()) {
                        host.identityFiles << expandHome(QString(first).replace(QLatin1String("%d"), home), home);
                    } else if (s.keyword == QLatin1String("localforward") ||
                               s.keyword == QLatin1String("remoteforward")) {
                        PortForward f;
                        f.kind = s.keyword == QLatin1String("localforward") ? ForwardKind::Local
                                                                            : ForwardKind::Remote;
                        if (s.args.size() == 2 && parseListen(s.args[0], f.bindAddress, f.bindPort) &&
                            parseTarget(s.args[1], f.targetHost, f.targetPort))
                            host.forwards << f;
                        else
                            result.notes << QStringLiteral("%1: %2 %3 is not imported.")
                                                .arg(s.where,
                                                     f.kind == ForwardKind::Local ? QStringLiteral("LocalForward")
                                                                                  : QStringLiteral("RemoteForward"),
                                                     s.args.join(QLatin1Char(' ')));
                    } else if (s.keyword == QLatin1String("dynamicforward")) {
                        PortForward f;
                        f.kind = ForwardKind::Dynamic;
                        if (s.args.size() == 1 && parseListen(s.args[0], f.bindAddress, f.bindPort))
                            host.forwards << f;
                        else
                            result.notes << QStringLiteral("%1: DynamicForward %2 is not imported.")
                                                .arg(s.where, s.args.join(QLatin1Char(' ')));
                    }
                }
            }
            if (!haveHostName)
                host.hostName = alias;
            result.hosts << host;
        }
    }
    // A line shared by several hosts is noted once.
    result.notes.removeDuplicates();
    return result;
}

} // namespace velmor
