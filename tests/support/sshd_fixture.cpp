/*
 * Runs a private sshd as a child process, or forwards the operations to a peer broker when the
 * constructor found a broker address. Locally, start() checks what the machine must provide, makes
 * sure that a host key and an authorized_keys file exist, then lets launch() write the config and
 * wait until the port answers. The files live in the temporary folder and outlast a single
 * process, so a restart keeps the host key, the authorized keys and, if it is still free, the
 * port. Changed config lines reach sshd only through a new launch.
 */
#include "support/sshd_fixture.h"

#include "support/peer_broker_link.h"
#include "support/peers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmor::test {

namespace {

// The system folders are searched as a second step because sshd usually sits in an sbin folder,
// which an ordinary user's PATH may leave out. An empty result means not found.
QString findTool(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return path;
}

#ifndef Q_OS_WIN
// A port that was free a moment ago on 127.0.0.1.
quint16 freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then tells which port it chose. If either call
    // fails, the function returns 0.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A plain TCP connect, closed again without a word of the SSH protocol; it shows only that
// something listens on the port.
bool acceptsConnections(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}
#endif

// True only for a normal exit with code 0 within 30 seconds. `output` is left untouched on failure
// and gets standard output alone, not standard error.
bool runQuietly(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput());
    return true;
}

} // namespace

SshdFixture::SshdFixture() {
    const QString broker = PeerBrokerLink::configuredAddress();
    if (!broker.isEmpty()) {
        _broker = std::make_unique<PeerBrokerLink>(broker, "sshd");
        return;
    }
    // The server's per-user children read authorized_keys as the test user.
    QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::ExeOther);
}

SshdFixture::~SshdFixture() {
    stop();
}

QString SshdFixture::user() const {
    const QString u = env("VELMOR_TEST_SSH_USER");
    return u.isEmpty() ? QStringLiteral("velmortest") : u;
}

QString SshdFixture::password() const {
    const QString p = env("VELMOR_TEST_SSH_PASSWORD");
    return p.isEmpty() ? QStringLiteral("velmor-test-pw") : p;
}

bool SshdFixture::running() const {
    if (_broker)
        return _broker->request("running").value("running", false);
    // A process that is still starting counts as running here.
    return _process && _process->state() != QProcess::NotRunning;
}

bool SshdFixture::start() {
    if (_broker)
        return takeBrokerAnswer(_broker->request("start", {{"extraConfig", brokerList(_extraConfig)}}), _port,
                                _reason);
#ifdef Q_OS_WIN
    _reason = QStringLiteral("sshd runs only in the peer broker here (set VELMOR_PEER_BROKER)");
    return false;
#else
    if (running())
        return true;
    if (findTool(QStringLiteral("sshd")).isEmpty()) {
        _reason = QStringLiteral("sshd not installed");
        return false;
    }
    if (findTool(QStringLiteral("ssh-keygen")).isEmpty()) {
        _reason = QStringLiteral("ssh-keygen not installed");
        return false;
    }
    // sshd signs in real system accounts, so the name must be known to the system before a login
    // can work.
    if (!::getpwnam(user().toLocal8Bit().constData())) {
        _reason = QStringLiteral("test user %1 missing (run peers_setup from scripts/peers.sh)").arg(user());
        return false;
    }
    // sshd's privilege separation directory on Debian-like systems; without it, sshd built to use
    // it refuses to start.
    if (!QFileInfo::exists(QStringLiteral("/run/sshd"))) {
        _reason = QStringLiteral("/run/sshd missing (run peers_setup from scripts/peers.sh)");
        return false;
    }
    if (!_dir.isValid()) {
        _reason = QStringLiteral("no temporary folder");
        return false;
    }
    // An existing key is reused, so clients that remember the host key still accept the server
    // after a restart.
    if (!QFileInfo::exists(_dir.filePath(QStringLiteral("host_ed25519_key"))) && !makeHostKey())
        return false;
    // Created empty only when absent: keys added before the first start, or left from an earlier
    // run, are kept.
    QFile keys(_dir.filePath(QStringLiteral("authorized_keys")));
    if (!keys.exists() && keys.open(QIODevice::WriteOnly))
        keys.close();
    keys.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    // A port picked here may be taken before sshd binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt keeps a port used before, which is what lets restart() return to the
        // same address. If that launch fails, attempts 1 to 4 each pick a new port, so callers
        // should read port() again after a start.
        if (_port == 0 || attempt > 0)
            _port = freeLoopbackPort();
        if (launch())
            return true;
    }
    // _reason still holds what the last launch reported.
    return false;
#endif
}

#ifndef Q_OS_WIN
bool SshdFixture::launch() {
    // The config carries the port, so it is written anew for each attempt.
    if (!writeConfig())
        return false;
    _process = std::make_unique<QProcess>();
    // Everything goes to the log file; a test that crashes takes the server with it.
    _process->setStandardOutputFile(QProcess::nullDevice());
    _process->setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child between fork and exec, and the setting survives the exec. Linux ties the
    // signal to the thread that started the child, so that thread must live as long as the server
    // is needed.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Absolute paths for -f and -E: relative ones make every connection reset.
    _process->start(findTool(QStringLiteral("sshd")),
                    {QStringLiteral("-D"), QStringLiteral("-f"), _dir.filePath(QStringLiteral("sshd_config")),
                     QStringLiteral("-E"), _dir.filePath(QStringLiteral("sshd.log"))});
    if (!_process->waitForStarted(5000)) {
        _reason = QStringLiteral("sshd did not start");
        _process.reset();
        return false;
    }
    // -D keeps sshd in the foreground, so the child process is the listener itself and its state
    // is meaningful here. The loop ends early if it exits, for example on a bad extra config line,
    // and otherwise tries to connect every 20 ms for up to 10 seconds.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (_process->state() == QProcess::NotRunning)
            break;
        if (acceptsConnections(_port))
            return true;
        QThread::msleep(20);
    }
    // Only the last 2000 characters of the log go into the message.
    _reason = QStringLiteral("sshd did not come up on port %1: %2").arg(_port).arg(log().right(2000));
    stop();
    return false;
}
#endif

void SshdFixture::stop() {
    if (_broker) {
        _broker->request("stop");
        return;
    }
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
    // _port is left as it is for the next start().
    _process.reset();
}

void SshdFixture::stopWithConnections() {
    if (_broker) {
        _broker->request("stopWithConnections");
        return;
    }
#ifndef Q_OS_WIN
    if (_process && _process->state() != QProcess::NotRunning) {
        // The connections' processes descend from the listener; they are found before
        // it ends (afterwards they would belong to another parent) and killed by id.
        const qint64 root = _process->processId();
        QList<qint64> family{root};
        // The list grows while it is walked: each pass adds the direct children of one member, and
        // those get their own pass later, so grandchildren are found too.
        for (qsizetype i = 0; i < family.size(); ++i) {
            const QDir proc(QStringLiteral("/proc"));
            for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                bool numeric = false;
                const qint64 pid = entry.toLongLong(&numeric);
                if (!numeric)
                    continue;
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                // A process may end between the listing and this open; it is then skipped.
                if (!stat.open(QIODevice::ReadOnly))
                    continue;
                // "pid (name) state ppid ...": the name may hold spaces, so after the last ')'.
                const QByteArray line = stat.readAll();
                // For "812 (sshd: a b) S 640 ..." the text from two past the last ')' is "S 640
                // ...", so field 0 is the state and field 1 the parent, 640.
                const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
                if (fields.size() > 1 && fields.at(1).toLongLong() == family.at(i) && !family.contains(pid))
                    family.append(pid);
            }
        }
        // Descendants go first, the latest found before the earlier ones. Index 0 is the listener,
        // which is left to stop() below so that QProcess sees it end.
        for (qsizetype i = family.size() - 1; i >= 1; --i)
            ::kill(pid_t(family.at(i)), SIGKILL);
    }
#endif
    stop();
}

bool SshdFixture::restart() {
    if (_broker)
        return takeBrokerAnswer(_broker->request("restart", {{"extraConfig", brokerList(_extraConfig)}}), _port,
                                _reason);
    stop();
    return start();
}

void SshdFixture::addAuthorizedKey(const QString& publicKeyLine) {
    if (_broker) {
        _broker->request("addAuthorizedKey", {{"line", publicKeyLine.toStdString()}});
        return;
    }
    QFile f(_dir.filePath(QStringLiteral("authorized_keys")));
    if (f.open(QIODevice::Append)) {
        // Trimming and adding one newline keeps one key per line, whether or not the caller's text
        // ended with a line break.
        f.write(publicKeyLine.trimmed().toUtf8() + '\n');
        f.close();
    }
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

void SshdFixture::clearAuthorizedKeys() {
    if (_broker) {
        _broker->request("clearAuthorizedKeys");
        return;
    }
    QFile f(_dir.filePath(QStringLiteral("authorized_keys")));
    // Opening with Truncate is what empties the file; it stays in place with its permissions.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.close();
}

bool SshdFixture::makeHostKey() {
    const QString path = _dir.filePath(QStringLiteral("host_ed25519_key"));
    // ssh-keygen asks before it overwrites an existing key, and nobody is there to answer.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    if (!runQuietly(findTool(QStringLiteral("ssh-keygen")),
                    {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                     QStringLiteral("-N"), QString(), QStringLiteral("-C"), QStringLiteral("test-host"),
                     QStringLiteral("-f"), path})) {
        _reason = QStringLiteral("ssh-keygen could not make a host key");
        return false;
    }
    return true;
}

bool SshdFixture::regenerateHostKey() {
    if (_broker)
        return takeBrokerAnswer(_broker->request("regenerateHostKey", {{"extraConfig", brokerList(_extraConfig)}}),
                                _port, _reason);
    // Has to be read before stop(), which would make it false.
    const bool wasRunning = running();
    stop();
    if (!makeHostKey())
        return false;
    // A server that was stopped stays stopped and the result is true; one that was running must
    // come up again for success. If making the key failed above, it remains stopped.
    return !wasRunning || start();
}

QString SshdFixture::hostKeyFingerprint() const {
    if (_broker)
        return brokerText(_broker->request("hostKeyFingerprint"), "fingerprint");
    QString out;
    if (!runQuietly(findTool(QStringLiteral("ssh-keygen")),
                    {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                     QStringLiteral("-f"), _dir.filePath(QStringLiteral("host_ed25519_key.pub"))},
                    &out))
        return QString();
    // ssh-keygen -l prints "256 SHA256:... comment (ED25519)", so the second field is the
    // fingerprint. Empty when the tool fails, as it does before a key exists.
    const QStringList fields = out.split(QLatin1Char(' '));
    return fields.size() > 1 ? fields[1] : QString();
}

QString SshdFixture::directory() const {
    if (_broker)
        return fromBrokerPath(brokerText(_broker->request("directory"), "directory"));
    return _dir.path();
}

QString SshdFixture::log() const {
    if (_broker)
        return brokerText(_broker->request("log"), "log");
    QFile f(_dir.filePath(QStringLiteral("sshd.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool SshdFixture::writeConfig() {
    QStringList lines = {
        QStringLiteral("Port %1").arg(_port),
        QStringLiteral("ListenAddress 127.0.0.1"),
        QStringLiteral("HostKey %1").arg(_dir.filePath(QStringLiteral("host_ed25519_key"))),
        QStringLiteral("AuthorizedKeysFile %1").arg(_dir.filePath(QStringLiteral("authorized_keys"))),
        QStringLiteral("PidFile none"),
        QStringLiteral("UsePAM no"),
        // The folder lives below /tmp, which ownership checks would refuse.
        QStringLiteral("StrictModes no"),
        QStringLiteral("PasswordAuthentication yes"),
        QStringLiteral("KbdInteractiveAuthentication no"),
        QStringLiteral("PubkeyAuthentication yes"),
        QStringLiteral("PermitRootLogin no"),
        QStringLiteral("AllowUsers %1").arg(user()),
        QStringLiteral("MaxAuthTries 20"),
        QStringLiteral("MaxStartups 100"),
        QStringLiteral("UseDNS no"),
        QStringLiteral("PrintMotd no"),
        QStringLiteral("PrintLastLog no"),
        QStringLiteral("LogLevel VERBOSE"),
        QStringLiteral("Subsystem sftp internal-sftp"),
    };
    // Later lines lose to earlier ones in sshd_config, so the extras go first.
    lines = _extraConfig + lines;
    QFile f(_dir.filePath(QStringLiteral("sshd_config")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        _reason = QStringLiteral("cannot write sshd_config");
        return false;
    }
    // The config is replaced as a whole, so extra lines from an earlier setting do not linger.
    f.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    return true;
}

} // namespace velmor::test
