#pragma once
// A release as a publisher puts it out: a key pair of the test's own, an installer
// file, a velmor-server serving a releases folder, and the release tool
// (`velmor-server admin publish-release`) run as a process to sign and publish the
// installer as release 2.0.0 of `platform` ("linux" unless set). Then a client at an
// older version can be pointed at it.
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
#include <QTemporaryDir>

namespace velmor::test {

class PublishedRelease {
public:
    explicit PublishedRelease(QByteArray payload) : payload(std::move(payload)) {
        writeFile(keyFile(), keys.privatePem());
        QDir().mkpath(releasesDir());
        server.setReleasesDir(releasesDir());
    }

    bool start() { return server.start(); }
    QString reason() const { return server.unavailableReason(); }

    // Writes the installer under the name `platform` gives it and runs the release tool;
    // true when it succeeded (its output in toolOutput()).
    bool publish() {
        writeFile(installerFile(), payload);
        return server.runTool({"admin", "publish-release", "--releases", ServerFixture::toolPath(releasesDir()),
                               "--installer", ServerFixture::toolPath(installerFile()), "--release-version",
                               "2.0.0", "--notes", "Signed release", "--key", ServerFixture::toolPath(keyFile()),
                               "--base-url", server.baseUrl(), "--platform", platform},
                              &_output);
    }
    const QString& toolOutput() const { return _output; }

    // A controller over `storeFolder` that runs `version` and asks for `platform`.
    std::unique_ptr<AppController> client(const QString& storeFolder, const QString& version) const {
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(storeFolder);
        options.defaultServerUrl = server.baseUrl();
        options.appVersion = [version] {
            return version;
        };
        options.updatePlatform = platform;
        return std::make_unique<AppController>(std::move(options));
    }

    QString keyFile() const { return work.filePath("publisher.pem"); }
    QString installerFile() const {
        return work.filePath(platform == QLatin1String("windows") ? "Velmor-Setup-2.0.0.exe"
                                                                  : "velmor_2.0.0_amd64.deb");
    }
    QString releasesDir() const { return work.filePath("releases"); }

    QTemporaryDir work;
    QString platform = QStringLiteral("linux");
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
