#include "updates/update_installer_io.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <cstdlib>

namespace velmor {

namespace {

class SystemUpdateInstallerIo final : public UpdateInstallerIo {
public:
    QString tempPath() const override { return QDir::tempPath(); }

    qint64 processId() const override { return QCoreApplication::applicationPid(); }

    QString programPath() const override {
        return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    }

    void startDetached(const QString& program, const QStringList& arguments) override {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached())
            throw VelmorError(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
    }

    [[noreturn]] void exitProgram(int code) override {
        // The vault file is flushed after every write, so nothing is lost by leaving
        // without unwinding; the apply script is waiting for this process to end.
        std::_Exit(code);
    }
};

} // namespace

std::shared_ptr<UpdateInstallerIo> makeSystemUpdateInstallerIo() {
    return std::make_shared<SystemUpdateInstallerIo>();
}

} // namespace velmor
