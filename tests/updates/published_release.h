#pragma once
// A release as a publisher puts it out: a key pair of the test's own, an installer
// file, a velmor-server serving a releases folder, and the release tool
// (`velmor-server admin publish-release`) run as a process to sign and publish the
// installer as the "linux" release 2.0.0. Then a client at an older version can be
// pointed at it.
//
//   PublishedRelease published(payload);
//   VELMOR_REQUIRE_PEER(published.start(), published.reason());
//   ASSERT_TRUE(published.publish()) << published.toolOutput();

#include "controller/app_controller.h"
#include "support/server_fixture.h"
#include "sync/local_store.h"
#include "test_keys.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace velmor::test {

class PublishedRelease {
public:
    explicit PublishedRelease(QByteArray payload) : payload(std::move(payload)) {
        writeFile(keyFile(), keys.privatePem());
        writeFile(installerFile(), this->payload);
        QDir().mkpath(releasesDir());
        server.setReleasesDir(releasesDir());
    }

    bool start() { return server.start(); }
    QString reason() const { return server.unavailableReason(); }

    // Runs the release tool; true when it succeeded (its output in toolOutput()).
    bool publish() {
        QProcess tool;
        tool.start(ServerFixture::serverBinary(),
                   {"admin", "publish-release", "--releases", releasesDir(), "--installer", installerFile(),
                    "--release-version", "2.0.0", "--notes", "Signed release", "--key", keyFile(),
                    "--base-url", server.baseUrl(), "--platform", "linux"});
        const bool finished = tool.waitForFinished(30000);
        _output = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
        return finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }
    const QString& toolOutput() const { return _output; }

    // A controller over `storeFolder` that runs `version` and asks for "linux".
    std::unique_ptr<AppController> client(const QString& storeFolder, const QString& version) const {
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(storeFolder);
        options.defaultServerUrl = server.baseUrl();
        options.appVersion = [version] {
            return version;
        };
        options.updatePlatform = QStringLiteral("linux");
        return std::make_unique<AppController>(std::move(options));
    }

    QString keyFile() const { return work.filePath("publisher.pem"); }
    QString installerFile() const { return work.filePath("velmor_2.0.0_amd64.deb"); }
    QString releasesDir() const { return work.filePath("releases"); }

    QTemporaryDir work;
    TestKeyPair keys;
    QByteArray payload;
    ServerFixture server;

private:
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

    QString _output;
};

} // namespace velmor::test
