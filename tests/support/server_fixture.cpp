/*
 * Runs velmor-server as a child process, or forwards each operation to a peer broker when the
 * constructor found a broker address. Locally, start() and restart() both go through launch(),
 * which builds the command line from the stored settings, starts the binary and reads its standard
 * output until the line naming the port appears. That port stays in _port, so later launches ask
 * for the same one. The temporary folder holds the log and the default database, which is why both
 * outlast a single process.
 */
#include "support/server_fixture.h"

#include "support/peer_broker_link.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#ifndef VELMOR_SERVER_BINARY
#define VELMOR_SERVER_BINARY ""
#endif

namespace velmor::test {

namespace {

// What a (re)start in the broker takes: the releases folder as the broker names it.
nlohmann::json brokeredSettings(const QString& releasesDir, const QStringList& extraArgs, const QString& database) {
    // The setters only store values in this object, so start and restart both send the whole set
    // along.
    return {{"releasesDir", toBrokerPath(releasesDir).toStdString()},
            {"extraArgs", brokerList(extraArgs)},
            {"database", database.toStdString()}};
}

} // namespace

ServerFixture::ServerFixture() {
    const QString broker = PeerBrokerLink::configuredAddress();
    if (!broker.isEmpty())
        _broker = std::make_unique<PeerBrokerLink>(broker, "server");
}

ServerFixture::~ServerFixture() {
    stop();
}

QString ServerFixture::serverBinary() {
    // A build without the server (a sanitizer build of the client) may name another
    // build's binary in VELMOR_SERVER_BINARY.
    const QString fromEnvironment = qEnvironmentVariable("VELMOR_SERVER_BINARY");
#ifdef Q_OS_WIN
    // The result must not be empty on Windows, since an empty path means that the server is not
    // built.
    if (fromEnvironment.isEmpty())
        return QStringLiteral("velmor-server (brokered)");
#endif
    return fromEnvironment.isEmpty() ? QStringLiteral(VELMOR_SERVER_BINARY) : fromEnvironment;
}

// A location given to setDatabase() wins in both modes; only without one is the broker asked or
// the file in the temporary folder named. launch() passes the result to --database.
QString ServerFixture::databasePath() const {
    if (!_database.isEmpty())
        return _database;
    if (_broker)
        return fromBrokerPath(brokerText(_broker->request("databasePath"), "path"));
    return _dir.filePath(QStringLiteral("velmor-server.db"));
}

QString ServerFixture::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

bool ServerFixture::running() const {
    if (_broker)
        return _broker->request("running").value("running", false);
    return _process && _process->state() == QProcess::Running;
}

QString ServerFixture::log() const {
    if (_broker)
        return brokerText(_broker->request("log"), "log");
    QFile file(_dir.filePath(QStringLiteral("server.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool ServerFixture::start() {
    if (_broker)
        return takeBrokerAnswer(_broker->request("start", brokeredSettings(_releasesDir, _extraArgs, _database)), _port, _reason);
    if (running())
        return true;
    // _port is 0 before the first successful launch, which leaves the choice to the server;
    // afterwards it is the port used last.
    return launch(_port);
}

bool ServerFixture::restart() {
    if (_broker)
        return takeBrokerAnswer(_broker->request("restart", brokeredSettings(_releasesDir, _extraArgs, _database)), _port, _reason);
    // stop() waits for the old process to end, so that its port and database are released before
    // the new one asks for them.
    stop();
    return launch(_port);
}

void ServerFixture::stop() {
    if (_broker) {
        _broker->request("stop");
        return;
    }
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        // Ten seconds for a graceful end, then a forced one with five more to collect the process.
        if (!_process->waitForFinished(10000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
    _process.reset();
}

void ServerFixture::kill() {
    if (_broker) {
        _broker->request("kill");
        return;
    }
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->kill();
        _process->waitForFinished(10000);
    }
    // Only the process object goes; _port and the folder stay, so a following start() comes back
    // at the same address with the same data.
    _process.reset();
}

QString ServerFixture::toolPath(const QString& path) {
    return toBrokerPath(path);
}

bool ServerFixture::runTool(const QStringList& args, QString* output) const {
    if (_broker) {
        const nlohmann::json answer = _broker->request("tool", {{"args", brokerList(args)}});
        if (output)
            *output = brokerText(answer, "output") + brokerText(answer, "reason");
        return answer.value("ok", false);
    }
    QProcess tool;
    tool.start(serverBinary(), args);
    const bool finished = tool.waitForFinished(60000);
    // Output comes first, then QProcess's own error text, which is what explains a program that
    // could not be started at all.
    if (output)
        *output = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError()) + tool.errorString();
    // A time-out, a crash and a non-zero exit code all count as failure.
    return finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

bool ServerFixture::launch(quint16 port) {
    _reason.clear();
#ifdef Q_OS_WIN
    Q_UNUSED(port);
    _reason = QStringLiteral("velmor-server runs only in the peer broker here (set VELMOR_PEER_BROKER)");
    return false;
#else
    const QString binary = serverBinary();
    if (binary.isEmpty() || !QFileInfo(binary).isExecutable()) {
        _reason = QStringLiteral("velmor-server is not built (%1)")
                      .arg(binary.isEmpty() ? "not configured" : binary);
        return false;
    }
    if (!_dir.isValid()) {
        _reason = QStringLiteral("no temporary folder for the server");
        return false;
    }
    QStringList args{QStringLiteral("--listen"),  QStringLiteral("127.0.0.1"),  QStringLiteral("--port"),
                     QString::number(port),       QStringLiteral("--database"), databasePath(),
                     QStringLiteral("--threads"), QStringLiteral("4")};
    if (!_releasesDir.isEmpty())
        args << QStringLiteral("--releases") << _releasesDir;
    args << _extraArgs;

    _process = std::make_unique<QProcess>();
    _process->setProgram(binary);
    _process->setArguments(args);
    _process->setWorkingDirectory(_dir.path());
    // Appending keeps the lines of earlier runs, so log() covers restarts too.
    _process->setStandardErrorFile(_dir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    _process->start();
    if (!_process->waitForStarted(10000)) {
        // The error text has to be read before the process object is destroyed.
        _reason = QStringLiteral("velmor-server did not start: ") + _process->errorString();
        _process.reset();
        return false;
    }

    static const QRegularExpression ready(
        QStringLiteral("^velmor-server listening on http://127\\.0\\.0\\.1:(\\d+)$"));
    QDeadlineTimer deadline(15000);
    // Complete lines already buffered are examined before the state is checked, so a server that
    // has exited ends the wait at once instead of using up the 15 seconds. The waits of 100 ms
    // also pull in new output, as no event loop does it here.
    while (!deadline.hasExpired()) {
        while (_process->canReadLine()) {
            const QString line = QString::fromUtf8(_process->readLine()).trimmed();
            const auto match = ready.match(line);
            if (match.hasMatch()) {
                // With port 0 requested, this line is the only source of the real number:
                // "...127.0.0.1:40123" gives 40123.
                _port = static_cast<quint16>(match.captured(1).toUInt());
                return true;
            }
        }
        if (_process->state() == QProcess::NotRunning)
            break;
        _process->waitForReadyRead(100);
    }
    _reason = QStringLiteral("velmor-server did not come up: ") + log().trimmed();
    stop();
    return false;
#endif
}

} // namespace velmor::test
