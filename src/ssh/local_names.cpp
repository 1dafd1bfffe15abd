#include "ssh/local_names.h"

#include <QDir>
#include <QStringList>

namespace velmor {

namespace {

// The length of the valid UTF-8 sequence that starts at `at`, or 0 when the byte there
// starts none (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
int sequenceAt(const QByteArray& bytes, qsizetype at) {
    const auto byte = [&](qsizetype i) {
        return i < bytes.size() ? uchar(bytes[i]) : 0u;
    };
    const auto continuation = [&](qsizetype i) {
        return (byte(i) & 0xC0u) == 0x80u;
    };
    const uint lead = byte(at);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint second = byte(at + 1);
        const bool secondOk = lead == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
                              : lead == 0xED ? (second >= 0x80 && second <= 0x9F)
                                             : continuation(at + 1);
        return secondOk && continuation(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint second = byte(at + 1);
        const bool secondOk = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                              : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                             : continuation(at + 1);
        return secondOk && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
    }
    return 0;
}

// The name decoded, with stray bytes as %XX (and "%" as %25) when there are any.
QString decode(const QByteArray& bytes, bool& marked) {
    marked = false;
    for (qsizetype i = 0; i < bytes.size();) {
        const int n = sequenceAt(bytes, i);
        if (n == 0) {
            marked = true;
            break;
        }
        i += n;
    }
    if (!marked)
        return QString::fromUtf8(bytes);
    QString out;
    for (qsizetype i = 0; i < bytes.size();) {
        const int n = sequenceAt(bytes, i);
        if (n == 0) {
            out += QStringLiteral("%%1").arg(uint(uchar(bytes[i])), 2, 16, QLatin1Char('0')).toUpper();
            ++i;
            continue;
        }
        const QString part = QString::fromUtf8(bytes.constData() + i, n);
        out += part == QLatin1String("%") ? QStringLiteral("%25") : part;
        i += n;
    }
    return out;
}

bool isDeviceName(const QString& name) {
    // Windows takes the part before the first dot, trailing spaces dropped, as the
    // device: "nul.txt", "NUL .tar.gz" and "com1" all open one.
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    static const QStringList plain = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                      QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                      QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(stem))
        return true;
    if (stem.size() != 4 || !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar digit = stem.at(3);
    return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9) ||
           digit == QChar(0x00B2) || digit == QChar(0x00B3);
}

} // namespace

LocalTarget localNameOf(const QByteArray& remoteName) {
    LocalTarget t;
    if (remoteName.isEmpty()) {
        t.refusal = QStringLiteral("the server gave it no name");
        return t;
    }
    const QString name = decode(remoteName, t.marked);
    for (const QChar c : name) {
        if (c.unicode() < 0x20) {
            t.refusal = QStringLiteral("its name holds control characters");
            return t;
        }
        if (QStringView(u"<>:\"/\\|?*").contains(c)) {
            t.refusal =
                QStringLiteral("its name holds a character Windows does not allow (< > : \" / \\ | ? *)");
            return t;
        }
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        t.refusal = QStringLiteral("its name ends with a dot or a space");
        return t;
    }
    if (isDeviceName(name)) {
        t.refusal = QStringLiteral("its name is a device name on Windows");
        return t;
    }
    t.name = name;
    return t;
}

LocalTarget localTargetIn(const QString& folder, const QByteArray& remoteName) {
    LocalTarget t = localNameOf(remoteName);
    if (!t.ok())
        return t;
    // Checked after joining: the result must be the folder and this one name.
    const QString base = QDir::cleanPath(QDir(folder).absolutePath());
    const QString joined = QDir::cleanPath(QDir(base).filePath(t.name));
    const QString expected =
        base.endsWith(QLatin1Char('/')) ? base + t.name : base + QLatin1Char('/') + t.name;
    if (joined != expected) {
        t.refusal = QStringLiteral("its name leads out of the folder");
        t.name.clear();
        return t;
    }
    t.path = joined;
    return t;
}

LocalFolderNames::LocalFolderNames(QString folder) : _folder(std::move(folder)) {}

LocalTarget LocalFolderNames::take(const QByteArray& remoteName) {
    LocalTarget t = localTargetIn(_folder, remoteName);
    if (!t.ok())
        return t;
    if (_taken.contains(t.name)) {
        t.refusal = QStringLiteral("another entry has the same name");
    } else {
#ifdef Q_OS_WIN
        if (_takenFolded.contains(t.name.toCaseFolded()))
            t.refusal = QStringLiteral("another entry's name differs from it only in case");
#endif
    }
    if (!t.ok()) {
        t.name.clear();
        t.path.clear();
        return t;
    }
    _taken.insert(t.name);
    _takenFolded.insert(t.name.toCaseFolded());
    return t;
}

QString visibleName(const QByteArray& remoteName) {
    QString name = QString::fromUtf8(remoteName);
    for (QChar& c : name)
        if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    return name;
}

} // namespace velmor
