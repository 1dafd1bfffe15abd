#include "support/server_fixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#ifndef VELMOR_SERVER_BINARY
#define VELMOR_SERVER_BINARY ""
#endif

namespace velmor::test {

ServerFixture::ServerFixture() = default;

ServerFixture::~ServerFixture() {
    stop();
}

QString ServerFixture::serverBinary() {
    // A build without the server (a sanitizer build of the client) may name another
    // build's binary in VELMOR_SERVER_BINARY.
    const QString fromEnvironment = qEnvironmentVariable("VELMOR_SERVER_BINARY");
    return fromEnvironment.isEmpty() ? QStringLiteral(VELMOR_SERVER_BINARY) : fromEnvironment;
}

QString ServerFixture::databasePath() const {
    return _dir.filePath(QStringLiteral("velmor-server.db"));
}

QString ServerFixture::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

bool ServerFixture::running() const {
    return _process && _process->state() == QProcess::Running;
}

QString ServerFixture::log() const {
    QFile file(_dir.filePath(QStringLiteral("server.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool ServerFixture::start() {
    if (running())
        return true;
    return launch(_port);
}

bool ServerFixture::restart() {
    stop();
    return launch(_port);
}

void ServerFixture::stop() {
    if (!_process)
        return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(10000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
    _process.reset();
}

bool ServerFixture::launch(quint16 port) {
    _reason.clear();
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
    _process->setStandardErrorFile(_dir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    _process->start();
    if (!_process->waitForStarted(10000)) {
        _reason = QStringLiteral("velmor-server did not start: ") + _process->errorString();
        _process.reset();
        return false;
    }

    static const QRegularExpression ready(
        QStringLiteral("^velmor-server listening on http://127\\.0\\.0\\.1:(\\d+)$"));
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        while (_process->canReadLine()) {
            const QString line = QString::fromUtf8(_process->readLine()).trimmed();
            const auto match = ready.match(line);
            if (match.hasMatch()) {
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
}

} // namespace velmor::test
