// The installer: file names, the apply script's exact text, the download with its
// progress and clean-up, the checksum and signature checks, and the hand-over through
// an injected process starter (nothing is ever executed here).
#include "common/errors.h"
#include "qt_printing.h"
#include "scripted_peer.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "test_keys.h"
#include "updates/update_installer.h"
#include "updates/update_signature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Records what the installer asks of the operating system instead of doing it.
class RecordingIo : public UpdateInstallerIo {
public:
    explicit RecordingIo(QString temp) : _temp(std::move(temp)) {}
    QString tempPath() const override { return _temp; }
    qint64 processId() const override { return 4242; }
    QString programPath() const override {
        return QStringLiteral("C:\\Program Files\\Velmor\\bin\\velmor.exe");
    }
    void startDetached(const QString& program, const QStringList& arguments) override {
        if (failStart)
            throw VelmorError("Could not start powershell.exe: not found");
        started.append(program);
        started.append(arguments);
    }
    void exitProgram(int code) override { exitCode = code; }

    QStringList started;
    std::optional<int> exitCode;
    bool failStart = false;

private:
    QString _temp;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString hexSha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray installerBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

TEST(InstallerFileName, KeepsOnlyAPlainLastSegment) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://e.test/downloads/Velmor-Setup-1.4.0.exe", "Velmor-Setup-1.4.0.exe"},
        {"https://e.test/d/Velmor%20Setup.exe?x=1#f", "Velmor Setup.exe"},
        {"https://e.test/d/O'Brien.exe", "O'Brien.exe"},
        {"https://e.test", "velmor-setup.exe"},
        {"https://e.test/", "velmor-setup.exe"},
        {"https://e.test/downloads/", "velmor-setup.exe"},
        {"https://e.test/downloads/..", "velmor-setup.exe"},
        {"https://e.test/downloads/.", "velmor-setup.exe"},
        {"https://e.test/downloads/%2E%2E", "velmor-setup.exe"},
        {"https://e.test/d/..%2F..%2Fevil.exe", "velmor-setup.exe"},
        {"https://e.test/d/a%2fb.exe", "velmor-setup.exe"},
        {"https://e.test/d/..%5Cevil.exe", "velmor-setup.exe"},
        {"https://e.test/d/x%5C", "velmor-setup.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installerFileName(QUrl(QString::fromUtf8(c.url))), QString::fromUtf8(c.name)) << c.url;
}

TEST(ApplyScript, SixLinesByteForByte) {
    EXPECT_EQ(_ps("C:\\a b\\x.exe"), "'C:\\a b\\x.exe'");
    EXPECT_EQ(_ps("it's"), "'it''s'");
    EXPECT_EQ(_ps("''"), "''''''");

    const QByteArray script = applyScriptText(
        1234,
        QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\Velmor Setup.exe"),
        QStringLiteral("C:\\Program Files\\Velmor\\bin\\velmor.exe"),
        QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\apply-update.ps1"));
    const QByteArray expected =
        "$ErrorActionPreference = 'SilentlyContinue'\r\n"
        "Wait-Process -Id 1234 -Timeout 120\r\n"
        "Start-Sleep -Seconds 3\r\n"
        "Start-Process -FilePath 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\Velmor "
        "Setup.exe' "
        "-ArgumentList '/S' -Wait\r\n"
        "Start-Process -FilePath 'C:\\Program Files\\Velmor\\bin\\velmor.exe'\r\n"
        "Remove-Item -LiteralPath "
        "'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\apply-update.ps1' "
        "-Force";
    EXPECT_EQ(script, expected);

    const QByteArray unicode =
        applyScriptText(1, QStringLiteral("C:\\Zoë\\s.exe"), QStringLiteral("p"), QStringLiteral("s"));
    EXPECT_TRUE(unicode.contains("C:\\Zo\xc3\xab\\s.exe")) << "UTF-8";
    EXPECT_FALSE(unicode.startsWith("\xef\xbb\xbf")) << "no byte-order mark";
}

// A release served by a real velmor-server, installed into a private temporary folder.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = installerBytes(3 << 20);
        QFile file(QDir(releases.path()).filePath("Velmor-Setup-1.4.0.exe"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        server.setReleasesDir(releases.path());
        started = server.start();
        io = std::make_shared<RecordingIo>(temp.path());
    }

    UpdateInfo release() const {
        UpdateInfo info;
        info.version = "1.4.0";
        info.url = QUrl(server.baseUrl() + "/downloads/Velmor-Setup-1.4.0.exe");
        info.sha256 = hexSha256(bytes);
        info.signature = keys.signBase64(bytes);
        return info;
    }

    InstallOptions options(InstallHandOver handOver = InstallHandOver::KeepVerifiedInstaller) const {
        InstallOptions o;
        o.publicKey = keys.publicKey();
        o.handOver = handOver;
        o.io = io;
        return o;
    }

    // The update folders the installer created, each with its files.
    QStringList leftovers() const {
        QStringList found;
        const QDir dir(temp.path());
        for (const QString& folder : dir.entryList({"velmor-update-*"}, QDir::Dirs))
            for (const QString& file : QDir(dir.filePath(folder)).entryList(QDir::Files))
                found << folder.left(14) + "/" + file;
        return found;
    }

    void expectFailure(const UpdateInfo& info, const char* message, std::optional<InstallOptions> o = {}) {
        try {
            awaitTask(installUpdate(info, {}, o ? *o : options(InstallHandOver::ApplyScript)));
            ADD_FAILURE() << "installed although: " << message;
        } catch (const VelmorError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_EQ(leftovers(), QStringList()) << "the rejected file is deleted: " << message;
        EXPECT_TRUE(io->started.isEmpty()) << "nothing is run";
        EXPECT_FALSE(io->exitCode);
    }

    QTemporaryDir releases;
    QTemporaryDir temp;
    ServerFixture server;
    bool started = false;
    QByteArray bytes;
    TestKeyPair keys;
    std::shared_ptr<RecordingIo> io;
};

TEST_F(InstallTest, DownloadsWithProgressAndKeepsTheVerifiedFile) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    QList<double> progress;
    const InstallResult result = awaitTask(installUpdate(
        release(), [&](double f) { progress.append(f); }, options()));
    EXPECT_FALSE(result.handedOver);
    EXPECT_TRUE(QFileInfo(result.folder).fileName().startsWith("velmor-update-"));
    EXPECT_EQ(QFileInfo(result.folder).absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
    EXPECT_EQ(result.installerPath, result.folder + "/Velmor-Setup-1.4.0.exe");
    EXPECT_TRUE(readAll(result.installerPath) == bytes);
    EXPECT_FALSE(QFile::exists(result.folder + "/apply-update.ps1")) << "no script off Windows";
    EXPECT_TRUE(io->started.isEmpty());

    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);

    // Each attempt gets a folder of its own.
    const InstallResult again = awaitTask(installUpdate(release(), {}, options()));
    EXPECT_NE(again.folder, result.folder);
}

TEST_F(InstallTest, ChecksumIsCaseInsensitiveAndRequired) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo wrong = release();
    wrong.sha256 = hexSha256("something else");
    expectFailure(wrong, "The downloaded installer failed its checksum.");
    UpdateInfo none = release();
    none.sha256.reset();
    expectFailure(none, "The downloaded installer failed its checksum.");
    none.sha256 = "";
    expectFailure(none, "The downloaded installer failed its checksum.");

    UpdateInfo upper = release();
    upper.sha256 = "  " + upper.sha256->toUpper() + "\n";
    const InstallResult result = awaitTask(installUpdate(upper, {}, options()));
    EXPECT_TRUE(readAll(result.installerPath) == bytes);
}

TEST_F(InstallTest, SignatureMustBeThePublishers) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo unsigned_ = release();
    unsigned_.signature.reset();
    expectFailure(unsigned_, kSignatureMissing);

    UpdateInfo otherKey = release();
    otherKey.signature = TestKeyPair().signBase64(bytes);
    expectFailure(otherKey, kSignatureFailed);

    UpdateInfo otherFile = release();
    otherFile.signature = keys.signBase64(bytes.left(bytes.size() - 1));
    expectFailure(otherFile, kSignatureFailed);

    UpdateInfo garbage = release();
    garbage.signature = "not base64!";
    expectFailure(garbage, kSignatureFailed);

    // A build without a publisher key verifies nothing.
    InstallOptions keyless = options(InstallHandOver::ApplyScript);
    keyless.publicKey = QByteArray();
    expectFailure(release(), kNoPublisherKey, keyless);
}

TEST_F(InstallTest, HandsOverThroughTheApplyScriptAndExits) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    const InstallResult result =
        awaitTask(installUpdate(release(), {}, options(InstallHandOver::ApplyScript)));
    EXPECT_TRUE(result.handedOver);
    const QString script = result.folder + "/apply-update.ps1";
    EXPECT_EQ(io->started, (QStringList{"powershell.exe", "-NoProfile", "-WindowStyle", "Hidden",
                                        "-ExecutionPolicy", "Bypass", "-File", script}));
    EXPECT_EQ(io->exitCode, 0);
    EXPECT_EQ(readAll(script), applyScriptText(4242, result.installerPath, io->programPath(), script));

    // PowerShell that cannot start: the failure is reported and the program stays.
    io->started.clear();
    io->exitCode.reset();
    io->failStart = true;
    try {
        awaitTask(installUpdate(release(), {}, options(InstallHandOver::ApplyScript)));
        ADD_FAILURE() << "a failed start was reported as success";
    } catch (const VelmorError& e) {
        EXPECT_STREQ(e.what(), "Could not start powershell.exe: not found");
    }
    EXPECT_FALSE(io->exitCode);
}

TEST_F(InstallTest, FailedDownloadsLeaveNoPartialFile) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo missing = release();
    missing.url = QUrl(server.baseUrl() + "/downloads/Velmor-Setup-9.9.9.exe");
    try {
        awaitTask(installUpdate(missing, {}, options()));
        ADD_FAILURE() << "a 404 download succeeded";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_STREQ(e.what(), "Download failed: the server answered with status 404.");
    }
    EXPECT_EQ(leftovers(), QStringList());

    // A body cut off half-way, a stalled one, and one whose size is not announced.
    ScriptedPeer peer;
    const std::string half(1 << 20, 'x');
    peer.server().Get("/cut/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(half.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= half.size())
                                         return false; // the connection drops
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
    peer.server().Get("/stall/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(half.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= half.size()) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                                         return false;
                                     }
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
    const std::string body = bytes.toStdString();
    peer.server().Get("/chunked/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size())
                    sink.write(body.data() + offset, std::min<size_t>(256 * 1024, body.size() - offset));
                else
                    sink.done();
                return true;
            });
    });
    // "compress" is not decoded by the client, so the bytes arrive as sent, but the
    // announced length is not the installer's size.
    peer.server().Get("/compress/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "compress");
        res.set_content(body, "application/octet-stream");
    });
    peer.start();

    for (const char* path : {"/cut/setup.exe", "/stall/setup.exe"}) {
        UpdateInfo info = release();
        info.url = QUrl(peer.url(path));
        InstallOptions o = options();
        o.receiveTimeoutMs = 500;
        QList<double> progress;
        EXPECT_THROW(awaitTask(installUpdate(
                         info, [&](double f) { progress.append(f); }, o)),
                     ApiException)
            << path;
        EXPECT_EQ(leftovers(), QStringList()) << path;
        EXPECT_FALSE(progress.isEmpty()) << path << ": the first half was reported";
    }

    for (const char* path : {"/chunked/setup.exe", "/compress/setup.exe"}) {
        UpdateInfo info = release();
        info.url = QUrl(peer.url(path));
        QList<double> progress;
        const InstallResult result = awaitTask(installUpdate(
            info, [&](double f) { progress.append(f); }, options()));
        EXPECT_TRUE(progress.isEmpty()) << path << ": no size, no progress";
        EXPECT_TRUE(readAll(result.installerPath) == bytes) << path;
        EXPECT_EQ(QFileInfo(result.installerPath).fileName(), "setup.exe");
    }
}

TEST(UpdateSignature, VerifiesWholeFiles) {
    QTemporaryDir dir;
    TestKeyPair keys;
    const QString path = dir.filePath("f.bin");
    for (const QByteArray& content : {QByteArray(), QByteArray("x"), installerBytes(100000)}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_TRUE(verifyEd25519File(path, keys.sign(content), keys.publicKey())) << content.size();
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content + "!"), keys.publicKey()));
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content), TestKeyPair().publicKey()));
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content).left(63), keys.publicKey()));
    }
    EXPECT_FALSE(verifyEd25519File(dir.filePath("missing"), keys.sign(""), keys.publicKey()));
}

} // namespace
