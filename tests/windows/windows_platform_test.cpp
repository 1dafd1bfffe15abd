// What only Windows does: the Win32 calls behind the vault file and known_hosts, the
// Winsock wake-up pair, the version resource, the detached start of the update script,
// the clipboard formats that keep a secret out of clipboard history, and the per-user
// folders. Built only for Windows; runs on Windows and under Wine, on the real
// "windows" platform plugin so the clipboard is the system's.
#include "common/errors.h"
#include "common/platform.h"
#include "support/test_exit.h"
#include "ssh/known_hosts.h"
#include "ssh/net_socket.h"
#include "sync/local_store_db_io.h"
#include "ui/elements/secure_clipboard.h"
#include "updates/app_version.h"
#include "updates/update_installer_io.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

using namespace velmor;
namespace net = velmor::detail::net;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool readable(socket_t s, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, timeoutMs) > 0 && (p.revents & POLLRDNORM);
}

bool waitForFile(const QString& path, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(path) && timer.elapsed() < timeoutMs)
        QThread::msleep(50);
    return QFileInfo::exists(path);
}

// ---- files ------------------------------------------------------------------------

TEST(WindowsFiles, TheVaultFileIsFlushedAndReplacedInOneStep) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("vault.db"));
    const QString rewrite = dir.filePath(QStringLiteral("~vault.db"));
    const auto io = makeSystemDbFileIo();

    auto old = io->create(target);
    old->write("old\n");
    old->sync(); // FlushFileBuffers on the open handle
    old.reset();
    auto next = io->create(rewrite);
    next->write("new\n");
    next->sync();
    next.reset();

    io->replace(rewrite, target); // MoveFileExW, replacing and written through
    EXPECT_EQ(readAll(target), QByteArray("new\n"));
    EXPECT_FALSE(QFileInfo::exists(rewrite));

    // Appending after the replace reaches the replaced file.
    auto append = io->openAppend(target);
    append->write("more\n");
    append->sync();
    append.reset();
    EXPECT_EQ(readAll(target), QByteArray("new\nmore\n"));
}

TEST(WindowsFiles, AReplaceThatWindowsRefusesLeavesBothFilesAndSaysSo) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("vault.db"));
    const QString rewrite = dir.filePath(QStringLiteral("~vault.db"));
    const auto io = makeSystemDbFileIo();
    io->create(target)->write("old\n");
    io->create(rewrite)->write("new\n");
    // A folder of the target's name cannot be replaced by a file.
    ASSERT_TRUE(QFile::remove(target));
    ASSERT_TRUE(QDir().mkdir(target));
    try {
        io->replace(rewrite, target);
        ADD_FAILURE() << "the replace succeeded";
    } catch (const StorageError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QLatin1String("Cannot replace "))) << e.what();
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QLatin1Char('\\'))) << "native separators: " << e.what();
    }
    EXPECT_EQ(readAll(rewrite), QByteArray("new\n"));
}

TEST(WindowsFiles, KnownHostsIsReplacedWholeAndNoTemporaryFileStays) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("app/known_hosts"));
    KnownHosts hosts(path);
    hosts.remember(QStringLiteral("one.example"), 22, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:a"));
    hosts.remember(QStringLiteral("two.example"), 2222, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:b"));
    hosts.forget(QStringLiteral("one.example"), 22);

    KnownHosts reread(path);
    EXPECT_FALSE(reread.lookup(QStringLiteral("one.example"), 22).has_value());
    const auto two = reread.lookup(QStringLiteral("two.example"), 2222);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->fingerprint, QStringLiteral("SHA256:b"));
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("app"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("known_hosts")});
}

TEST(WindowsFiles, AppFolderIsBelowTheUsersRoamingAppData) {
    // Test mode moves the folders aside; the program itself runs without it.
    QStandardPaths::setTestModeEnabled(false);
    const QString appData = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    const QString folder = platform::appDataDir();
    QStandardPaths::setTestModeEnabled(true);
    ASSERT_FALSE(appData.isEmpty());
    EXPECT_TRUE(folder.startsWith(appData + QLatin1Char('/'), Qt::CaseInsensitive)) << folder.toStdString();
    EXPECT_TRUE(folder.endsWith(QLatin1String("/velmor"))) << folder.toStdString();
    EXPECT_EQ(platform::deviceName(), QStringLiteral("Windows PC"));
    EXPECT_EQ(currentUpdatePlatform(), QStringLiteral("windows"));
}

// ---- sockets ----------------------------------------------------------------------

TEST(WindowsSockets, TheWakePairWakesAPollAndDrainsToQuiet) {
    socket_t readEnd = net::kInvalidSocket;
    socket_t writeEnd = net::kInvalidSocket;
    ASSERT_TRUE(net::openWakePair(readEnd, writeEnd));
    EXPECT_FALSE(readable(readEnd, 0));
    // Rings never block, however many go unanswered.
    for (int i = 0; i < 10000; ++i)
        net::ring(writeEnd);
    EXPECT_TRUE(readable(readEnd, 1000));
    net::drain(readEnd);
    EXPECT_FALSE(readable(readEnd, 50));
    // A ring from another thread wakes a poll that is already waiting.
    std::thread ringer([&] {
        QThread::msleep(100);
        net::ring(writeEnd);
    });
    EXPECT_TRUE(readable(readEnd, 5000));
    ringer.join();
    net::closeSocket(readEnd);
    net::closeSocket(writeEnd);
}

TEST(WindowsSockets, ConnectFailuresAreReportedWithThePortableCodes) {
    // A port nobody listens on: Winsock's WSAECONNREFUSED arrives as ECONNREFUSED.
    socket_t wakeRead = net::kInvalidSocket;
    socket_t wakeWrite = net::kInvalidSocket;
    ASSERT_TRUE(net::openWakePair(wakeRead, wakeWrite));
    const socket_t probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::closesocket(probe);

    addrinfo target{};
    target.ai_family = AF_INET;
    target.ai_socktype = SOCK_STREAM;
    target.ai_protocol = IPPROTO_TCP;
    target.ai_addr = reinterpret_cast<sockaddr*>(&address);
    target.ai_addrlen = sizeof address;
    int error = 0;
    const socket_t s = net::connectStream(target, wakeRead, [] { return false; }, error);
    EXPECT_EQ(s, net::kInvalidSocket);
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(net::errorText(error), net::errorText(ECONNREFUSED));
    net::closeSocket(wakeRead);
    net::closeSocket(wakeWrite);
}

// ---- the program file and the update hand-over -------------------------------------

TEST(WindowsProgram, TheVersionResourceIsReadBack) {
    // This test program carries a version resource whose ProductVersion has build
    // metadata, as release builds may.
    EXPECT_EQ(currentAppVersion(), QStringLiteral("3.2.1"));
}

TEST(WindowsProgram, TheDetachedStartRunsOnAfterItsCallerAndReportsAMissingProgram) {
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("started.txt"));
    const auto io = makeSystemUpdateInstallerIo();
    io->startDetached(QStringLiteral("cmd.exe"),
                      {QStringLiteral("/c"), QStringLiteral("echo started>") + QDir::toNativeSeparators(marker)});
    EXPECT_TRUE(waitForFile(marker, 30000));
    EXPECT_THROW(io->startDetached(dir.filePath(QStringLiteral("no-such-program.exe")), {}), VelmorError);
    EXPECT_TRUE(io->programPath().endsWith(QLatin1String(".exe")));
    EXPECT_TRUE(io->programPath().contains(QLatin1Char('\\')));
}

// ---- the clipboard ----------------------------------------------------------------

// The data of a registered clipboard format as Windows holds it, or nothing.
std::optional<QByteArray> systemClipboardData(const wchar_t* formatName) {
    const UINT format = RegisterClipboardFormatW(formatName);
    std::optional<QByteArray> data;
    for (int attempt = 0; attempt < 50 && !OpenClipboard(nullptr); ++attempt)
        QThread::msleep(20);
    if (HANDLE handle = GetClipboardData(format)) {
        if (const void* bytes = GlobalLock(handle)) {
            data = QByteArray(static_cast<const char*>(bytes), qsizetype(GlobalSize(handle)));
            GlobalUnlock(handle);
        }
    }
    CloseClipboard();
    return data;
}

TEST(WindowsClipboard, ASecretCarriesTheFormatsThatKeepItOutOfHistoryAndCloud) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("windows"));
    ui::SecureClipboard clipboard(nullptr, std::chrono::milliseconds(60000));
    clipboard.copySecret(QStringLiteral("s3cret"));
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("s3cret"));
    const QByteArray zero(4, '\0');
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
        const auto data = systemClipboardData(name);
        ASSERT_TRUE(data.has_value()) << QString::fromWCharArray(name).toStdString();
        EXPECT_EQ(data->left(4), zero) << QString::fromWCharArray(name).toStdString();
    }
    // Taken off again, since it is still the secret.
    clipboard.clearPendingSecret();
    QCoreApplication::processEvents();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
    // An ordinary text carries none of them.
    clipboard.copyText(QStringLiteral("plain"));
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("plain"));
    EXPECT_FALSE(systemClipboardData(L"CanIncludeInClipboardHistory").has_value());
}

} // namespace

int main(int argc, char** argv) {
    // The system's own platform plugin: the clipboard test reads what Windows holds.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "windows");
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmor-tests"));
    return velmor::test::finishTestProcess(RUN_ALL_TESTS());
}
