// Resident size of the client with an unlocked vault of 1,000 hosts.
//
// One process runs the real window (VelmorApp, offscreen) against velmor-server on
// loopback: it creates an account, measures the resident size with the empty vault
// shown (the reference), saves 1,000 hosts through the controller, waits until they
// are shown and synced, and measures again. It then times building a fresh vault
// screen for the 1,000 hosts against building one for an empty vault. Prints
//   bench screens_rss_1000_hosts: <MB> MB (<ratio>x empty vault)
//   bench screens_vault_build_1000_hosts: <ms> ms (<ratio>x empty vault)
#include "app/velmor_app.h"
#include "controller/app_controller.h"
#include "support/await_task.h"
#include "support/controller_access.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "sync/local_store.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/vault_screen.h"
#include "ui/theme/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <memory>

using namespace velmor;

namespace {

// Resident set size of this process in MB, from /proc (0 where there is none).
double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

Host sampleHost(int i, qint64 now) {
    static const char* const kTags[] = {"production", "staging", "eu-west", "us-east",
                                        "db",         "web",     "cache",   "ci"};
    Host h;
    h.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    h.label = QStringLiteral("host-%1").arg(i, 4, 10, QLatin1Char('0'));
    h.address = QStringLiteral("srv%1.dc%2.example.com").arg(i).arg(i % 7);
    h.port = 22 + (i % 3) * 1000;
    h.username = i % 2 ? QStringLiteral("deploy") : QStringLiteral("root");
    for (int t = 0; t < i % 5; ++t)
        h.tags << QString::fromLatin1(kTags[(i + t) % 8]);
    h.alwaysConnected = i % 10 == 0;
    h.createdAt = now;
    h.updatedAt = now;
    return h;
}

void settle(int ms) {
    test::spin(ms);
}

// Builds a vault screen over the window's scope, lays it out and paints it once.
double timeVaultBuild(VelmorApp& app) {
    QElapsedTimer timer;
    timer.start();
    auto* screen = new ui::VaultScreen(app.scope());
    app.stack().push(screen);
    QApplication::processEvents();
    screen->grab();
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    app.stack().close(screen);
    settle(50);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    // Measured on the offscreen platform, so a machine without a display gives figures.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication qapp(argc, argv);
    ui::applyTheme(qapp);

    test::ServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "bench screens: velmor-server unavailable: %s\n",
                     qPrintable(server.unavailableReason()));
        return 1;
    }
    QTemporaryDir dir;
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.defaultServerUrl = server.baseUrl();
    VelmorApp app(std::make_unique<AppController>(std::move(options)));
    app.resize(1100, 760);
    app.show();
    AppController& controller = app.controller();
    if (!test::waitUntil([&] { return !controller.initializing(); }, 10000))
        return 1;

    test::awaitTask(controller.createAccount(QStringLiteral("bench@example.com"),
                                             QStringLiteral("correct horse battery"), server.baseUrl()));
    if (!controller.isUnlocked()) {
        std::fprintf(stderr, "bench screens: sign-in failed: %s\n",
                     qPrintable(controller.error().value_or("")));
        return 1;
    }
    test::waitUntil([&] { return !controller.syncing() && controller.lastSyncedAt().has_value(); }, 15000);
    settle(500);
    const double emptyMb = residentMb();
    const double emptyBuildMs = timeVaultBuild(app);

    const int count = 1000;
    QElapsedTimer saving;
    saving.start();
    const qint64 now = controller.clock().nowMillis();
    for (int i = 0; i < count; ++i)
        test::awaitTask(controller.saveHost(sampleHost(i, now)));
    const double saveSeconds = static_cast<double>(saving.elapsed()) / 1000.0;
    // Shown and pushed: the debounced run starts after the last save.
    test::spin(1000);
    test::waitUntil([&] { return !controller.syncing(); }, 60000);
    app.grab();
    settle(1000);
    const double fullMb = residentMb();
    const double fullBuildMs = timeVaultBuild(app);

    std::printf("hosts shown: %lld (saved in %.1f s)\n", static_cast<long long>(controller.hosts().size()),
                saveSeconds);
    std::printf("resident size, empty vault:      %.1f MB\n", emptyMb);
    std::printf("resident size, %d hosts:       %.1f MB (goal < 150 MB)\n", count, fullMb);
    std::printf("vault screen build, empty vault: %.1f ms\n", emptyBuildMs);
    std::printf("vault screen build, %d hosts:  %.1f ms\n", count, fullBuildMs);
    std::printf("bench screens_rss_1000_hosts: %.1f MB (%.2fx empty vault)\n", fullMb, fullMb / emptyMb);
    std::printf("bench screens_vault_build_1000_hosts: %.1f ms (%.2fx empty vault)\n", fullBuildMs,
                fullBuildMs / emptyBuildMs);
    return 0;
}
