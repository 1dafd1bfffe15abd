// From publishing to an installed file: the release tool signs and publishes a
// release, a real velmor-server serves it, a client at an older version finds it and
// installs it (on this platform: keeps the verified installer).
#include "common/errors.h"
#include "controller/app_controller.h"
#include "published_release.h"
#include "qt_printing.h"
#include "support/await_task.h"
#include "support/peers.h"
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

} // namespace
