// From publishing to an installed file: the release tool signs and publishes a
// release, a real velmor-server serves it, a client at an older version finds it and
// installs it: keeps the verified installer, or writes the apply script and hands
// over to it (the way Windows installs).
#include "common/errors.h"
#include "controller/app_controller.h"
#include "published_release.h"
#include "qt_printing.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "updates/app_version.h"
#include "updates/update_installer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

class NoProcessesIo : public UpdateInstallerIo {
public:
    explicit NoProcessesIo(QString temp) : _temp(std::move(temp)) {}
    QString tempPath() const override { return _temp; }
    qint64 processId() const override { return 1; }
    QString programPath() const override { return QStringLiteral("/opt/velmor/bin/velmor"); }
    void startDetached(const QString&, const QStringList&) override {
        ADD_FAILURE() << "nothing may be started";
    }
    void exitProgram(int) override { ADD_FAILURE() << "the program may not end"; }

private:
    QString _temp;
};

// Records the hand-over instead of starting anything or ending the program.
class RecordingIo : public UpdateInstallerIo {
public:
    explicit RecordingIo(QString temp) : _temp(std::move(temp)) {}
    QString tempPath() const override { return _temp; }
    qint64 processId() const override { return 4242; }
    QString programPath() const override {
        return QDir::toNativeSeparators(QStringLiteral("C:/Program Files/Velmor/bin/velmor.exe"));
    }
    void startDetached(const QString& program, const QStringList& arguments) override {
        started << program << arguments;
    }
    void exitProgram(int code) override { exitCode = code; }

    QStringList started;
    int exitCode = -1;

private:
    QString _temp;
};

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(UpdatesEndToEnd, PublishFindVerifyKeep) {
    QByteArray payload(2 << 20, 'v');
    for (int i = 0; i < payload.size(); i += 4096)
        payload[i] = static_cast<char>(i / 4096);
    PublishedRelease published(payload);
    VELMOR_REQUIRE_PEER(published.start(), published.reason());
    ASSERT_TRUE(published.publish()) << published.toolOutput().toStdString();
    const TestKeyPair& keys = published.keys;
    EXPECT_TRUE(published.toolOutput().contains(QString::fromLatin1(keys.publicKey().toBase64())))
        << "the tool names the key clients must be built with";

    QTemporaryDir storeDir;
    auto controller = published.client(storeDir.path(), QStringLiteral("1.9.0"));
    awaitTask(controller->checkForUpdate(true));
    ASSERT_TRUE(controller->availableUpdate()) << "the published release is offered";
    const UpdateInfo info = *controller->availableUpdate();
    EXPECT_EQ(info.version, "2.0.0");
    EXPECT_EQ(info.notes, "Signed release");
    ASSERT_TRUE(info.signature);

    QTemporaryDir temp;
    InstallOptions install;
    install.publicKey = keys.publicKey();
    install.handOver = InstallHandOver::KeepVerifiedInstaller;
    install.io = std::make_shared<NoProcessesIo>(temp.path());
    double last = 0;
    const InstallResult result = awaitTask(installUpdate(
        info, [&](double f) { last = f; }, install));
    EXPECT_DOUBLE_EQ(last, 1.0);
    QFile verified(result.installerPath);
    ASSERT_TRUE(verified.open(QIODevice::ReadOnly));
    EXPECT_TRUE(verified.readAll() == payload);
    EXPECT_EQ(QFileInfo(result.installerPath).fileName(), "velmor_2.0.0_amd64.deb");

    // A client built with another publisher's key refuses the same release.
    install.publicKey = TestKeyPair().publicKey();
    EXPECT_THROW(awaitTask(installUpdate(info, {}, install)), VelmorError);
}

// The installer this platform's clients ask for: on Windows the real NSIS installer
// when the Windows check names one, otherwise bytes standing in for it.
TEST(UpdatesEndToEnd, PublishFindVerifyAndHandOverToTheApplyScript) {
    const QString realInstaller = qEnvironmentVariable("VELMOR_TEST_WINDOWS_INSTALLER");
    QByteArray payload = readFile(realInstaller);
    if (payload.isEmpty())
        payload = QByteArray(1 << 20, 'w') + "installer";
    PublishedRelease published(payload);
    published.platform = currentUpdatePlatform();
    VELMOR_REQUIRE_PEER(published.start(), published.reason());
    ASSERT_TRUE(published.publish()) << published.toolOutput().toStdString();

    QTemporaryDir storeDir;
    auto controller = published.client(storeDir.path(), QStringLiteral("1.9.0"));
    awaitTask(controller->checkForUpdate(true));
    ASSERT_TRUE(controller->availableUpdate()) << "the published release is offered";
    const UpdateInfo info = *controller->availableUpdate();
    EXPECT_EQ(info.version, "2.0.0");

    QTemporaryDir temp;
    InstallOptions install;
    install.publicKey = published.keys.publicKey();
    install.handOver = InstallHandOver::ApplyScript;
    const auto io = std::make_shared<RecordingIo>(temp.path());
    install.io = io;
    const InstallResult result = awaitTask(installUpdate(info, {}, install));
    EXPECT_TRUE(result.handedOver);
    EXPECT_TRUE(readFile(result.installerPath) == payload) << "checksum and signature held, bytes kept";
    EXPECT_TRUE(result.installerPath.endsWith(QLatin1String(".exe")));

    // The script on disk is exactly the one the hand-over starts, byte for byte.
    const QString script = result.folder + QDir::separator() + QStringLiteral("apply-update.ps1");
    const QByteArray bytes = readFile(script);
    EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "UTF-8 with a byte-order mark";
    EXPECT_EQ(bytes.count("\r\n"), 5);
    EXPECT_EQ(bytes, applyScriptText(4242, result.installerPath, io->programPath(), script));
    ASSERT_FALSE(io->started.isEmpty());
    EXPECT_EQ(io->started.first(), QStringLiteral("powershell.exe"));
    EXPECT_EQ(io->started.mid(io->started.indexOf(QStringLiteral("-File")) + 1),
              QStringList{script});
    EXPECT_EQ(io->exitCode, 0);
}

} // namespace
