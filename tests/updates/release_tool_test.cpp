// The release tool: what it writes into the releases folder, and that the client's
// verifier accepts what it signs.
#include "qt_printing.h"
#include "server/release_publisher.h"
#include "test_keys.h"
#include "updates/update_installer.h"
#include "updates/update_signature.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmor;
using namespace velmor::test;
using velmor::server::publishRelease;
using velmor::server::ReleaseError;
using velmor::server::ReleaseRequest;

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ReleaseToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.filePath("key.pem"), keys.privatePem());
        writeFile(dir.filePath("Velmor-Setup-1.4.0.exe"), "windows installer bytes");
        writeFile(dir.filePath("velmor_1.4.0_amd64.deb"), "debian package bytes");
    }

    ReleaseRequest request(const QString& file, const std::string& platform) const {
        ReleaseRequest r;
        r.releases = dir.filePath("releases").toStdString();
        r.installer = dir.filePath(file).toStdString();
        r.version = "1.4.0";
        r.notes = "Faster sync";
        r.keyFile = dir.filePath("key.pem").toStdString();
        r.baseUrl = "https://sync.example.test/";
        r.platform = platform;
        return r;
    }

    QTemporaryDir dir;
    TestKeyPair keys;
};

TEST_F(ReleaseToolTest, PublishesSignedEntriesPerPlatform) {
    const auto windows = publishRelease(request("Velmor-Setup-1.4.0.exe", "windows"));
    EXPECT_EQ(windows.url, "https://sync.example.test/downloads/Velmor-Setup-1.4.0.exe");
    EXPECT_EQ(QByteArray::fromStdString(windows.publicKey), keys.publicKey().toBase64());
    const auto linux = publishRelease(request("velmor_1.4.0_amd64.deb", "linux"));

    const QString releases = dir.filePath("releases");
    const auto manifest = nlohmann::ordered_json::parse(readFile(releases + "/latest.json").toStdString());
    ASSERT_TRUE(manifest["platforms"].contains("windows")) << "publishing linux kept the windows entry";
    const auto& entry = manifest["platforms"]["windows"];
    std::vector<std::string> keysInOrder;
    for (const auto& item : entry.items())
        keysInOrder.push_back(item.key());
    EXPECT_EQ(keysInOrder, (std::vector<std::string>{"version", "url", "sha256", "notes", "signature"}));
    EXPECT_EQ(entry["sha256"], windows.sha256);
    EXPECT_EQ(manifest["platforms"]["linux"]["url"], linux.url);

    // The copies are byte-identical, and the client's own checks accept them.
    const QString copy = releases + "/Velmor-Setup-1.4.0.exe";
    EXPECT_EQ(readFile(copy), "windows installer bytes");
    EXPECT_EQ(sha256FileHex(copy).toStdString(), windows.sha256);
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(windows.signature));
    EXPECT_TRUE(verifyEd25519File(copy, signature, keys.publicKey()));
    EXPECT_FALSE(verifyEd25519File(releases + "/velmor_1.4.0_amd64.deb", signature, keys.publicKey()));
    EXPECT_FALSE(QDir(releases).entryList({"*.publishing"}).size()) << "no temporary files left";
}

TEST_F(ReleaseToolTest, RefusesWhatClientsCouldNotUse) {
    writeFile(dir.filePath("Velmor Setup.exe"), "x");
    EXPECT_THROW(publishRelease(request("Velmor Setup.exe", "windows")), ReleaseError) << "not servable";

    ReleaseRequest noUrl = request("Velmor-Setup-1.4.0.exe", "windows");
    noUrl.baseUrl = "sync.example.test";
    EXPECT_THROW(publishRelease(noUrl), ReleaseError);

    writeFile(dir.filePath("rsa.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ReleaseRequest badKey = request("Velmor-Setup-1.4.0.exe", "windows");
    badKey.keyFile = dir.filePath("rsa.pem").toStdString();
    EXPECT_THROW(publishRelease(badKey), ReleaseError);

    QDir().mkpath(dir.filePath("releases"));
    writeFile(dir.filePath("releases/latest.json"), "[]");
    EXPECT_THROW(publishRelease(request("Velmor-Setup-1.4.0.exe", "windows")), ReleaseError)
        << "an unreadable manifest is not overwritten";
    EXPECT_EQ(readFile(dir.filePath("releases/latest.json")), "[]");
}

} // namespace
