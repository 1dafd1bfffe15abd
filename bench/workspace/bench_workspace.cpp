// Workspace figures, all on one private sshd on loopback, references from the same run:
//   key to write    a key press posted to the shown pane's view until the session's
//                   write(), while seven background tabs run `yes`, against the same
//                   with the background tabs idle
//   paints          paint events of terminal views per second while all eight tabs
//                   flood, against the display rate (60 Hz offscreen)
//   idle memory     resident memory with twenty tabs idle, each with 10,000 lines of
//                   scroll-back, against the process before the tabs opened
// Each figure ends in a line `bench <name>: <value> <unit> (<ratio>x <reference>)`.
// Resident memory is read from /proc (Linux); elsewhere that figure is skipped.
#include "../../tests/support/controller_access.h"
#include "controller/app_controller.h"
#include "session/session.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_factory.h"
#include "support/sshd_fixture.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/terminal_screen.h"
#include "ui/terminal/terminal_view.h"
#include "ui/theme/theme.h"
#include "ui/workspace/workspace.h"

#include "../bench_timing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace velmor;
using namespace velmor::test;
using ui::TerminalScreen;
using ui::Workspace;

namespace {

using velmor::bench::benchClock;
using velmor::bench::median;
using velmor::bench::now;
using velmor::bench::runFor;
using velmor::bench::runUntil;

// Resident set size in MiB, or a negative number where /proc is not there.
double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Forwards to a real session and stamps the moment of each write.
class TimingSession final : public SshSession {
public:
    explicit TimingSession(std::unique_ptr<SshSession> inner) : _inner(std::move(inner)) {
        QObject::connect(_inner.get(), &SshSession::output, this, &SshSession::output);
        QObject::connect(_inner.get(), &SshSession::events, this, &SshSession::events);
    }
    QCoro::Task<void> connect(SshBackendConfig config) override {
        SshSession* inner = _inner.get();
        co_await inner->connect(std::move(config));
    }
    void write(const QByteArray& bytes) override {
        lastWrite = now();
        _inner->write(bytes);
    }
    void resize(int columns, int rows) override { _inner->resize(columns, rows); }
    QCoro::Task<void> close() override {
        SshSession* inner = _inner.get();
        co_await inner->close();
    }
    void setManualAcknowledge(bool manual) override { _inner->setManualAcknowledge(manual); }
    void acknowledge(qint64 bytes) override { _inner->acknowledge(bytes); }

    static inline qint64 lastWrite = 0;

private:
    std::unique_ptr<SshSession> _inner;
};

// Counts paint events of terminal views.
class PaintCounter final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && qobject_cast<ui::TerminalView*>(watched))
            ++paints;
        return false;
    }
    qint64 paints = 0;
};

struct Bench {
    SshdFixture sshd;
    QTemporaryDir dir;
    std::shared_ptr<KnownHosts> knownHosts;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<QWidget> window;
    ui::ScreenStack* stack = nullptr;
    Workspace* workspace = nullptr;
    std::unique_ptr<ui::AppScope> scope;
    ui::DialogPrompts prompts;
    Host host;

    bool setUp() {
        if (!sshd.start()) {
            std::fprintf(stderr, "bench workspace: no sshd: %s\n", qPrintable(sshd.unavailableReason()));
            return false;
        }
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        ui::applyTheme(*qApp);
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.filePath(QStringLiteral("vault")));
        options.defaultServerUrl = QStringLiteral("http://127.0.0.1:9");
        options.syncDebounceMs = 3600 * 1000;
        options.autoSyncIntervalMs = 3600 * 1000;
        controller = std::make_unique<AppController>(std::move(options));
        const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
        Identity identity;
        identity.id = QStringLiteral("7d1c3a52-9e0b-4f6a-8c2d-1b3e5f7a9c0d");
        identity.label = QStringLiteral("bench password");
        identity.type = IdentityType::Password;
        identity.password = sshd.password();
        ControllerTestAccess(*controller)
            .session(std::make_unique<Session>(QStringLiteral("http://127.0.0.1:9"),
                                               QStringLiteral("bench@example.com"), device,
                                               QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                               std::make_shared<HlcClock>(device, std::nullopt)))
            .identities({identity});

        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new ui::ScreenStack(window.get());
        auto* notices = new ui::Notices(window.get());
        scope = std::make_unique<ui::AppScope>(ui::AppScope{*controller, *stack, *notices, prompts, {}});
        stack->setFirstScreen(new QWidget);
        Workspace::Options workspaceOptions;
        workspaceOptions.screenOptions = [kh = knownHosts] {
            TerminalScreen::Options screen;
            screen.createSession = [kh] {
                return std::make_unique<TimingSession>(createSshSession(kh));
            };
            return screen;
        };
        workspace = new Workspace(*scope, stack, std::move(workspaceOptions), window.get());
        layout->addWidget(workspace);
        window->resize(1280, 800);
        window->show();

        host.id = QStringLiteral("0f2b7c1e-5a7d-4c2e-9b1a-3d4e5f607182");
        host.label = QStringLiteral("loopback");
        host.address = sshd.host();
        host.port = sshd.port();
        host.username = sshd.user();
        host.identityId = identity.id;
        return true;
    }

    // Opens tabs until there are `n` sessions, each with a shell that answers.
    bool openTabs(int n) {
        while (workspace->sessionCount() < n)
            workspace->openSession(host);
        for (TerminalScreen* s : workspace->sessions()) {
            if (!runUntil([&] { return s->status() == TerminalScreen::kConnected; }, 60000))
                return false;
            bool answered = false;
            for (int attempt = 0; attempt < 15 && !answered; ++attempt) {
                s->session()->write("printf 'READY%s\\n' $((6*7))\n");
                answered = runUntil(
                    [&] { return QString::fromStdString(s->terminal().screenText()).contains("READY42"); }, 2000);
            }
            if (!answered)
                return false;
        }
        return true;
    }

    void closeAll() {
        workspace->closeAllSessions();
        runFor(500);
    }

    // Median delay from posting a key press to the shown pane's view to its write().
    double keyToWriteMs(TerminalScreen* shown) {
        std::vector<double> delays;
        for (int i = 0; i < 60; ++i) {
            runFor(15);
            const qint64 before = TimingSession::lastWrite;
            const qint64 posted = now();
            QCoreApplication::postEvent(shown->view(),
                                        new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
            if (!runUntil([&] { return TimingSession::lastWrite != before; }, 2000, 0))
                continue;
            delays.push_back(double(TimingSession::lastWrite - posted) / 1e6);
        }
        shown->session()->write("\x15"); // Ctrl+U: the typed letters go
        return median(delays);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Measured on the offscreen platform, so a machine without a display gives figures.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    benchClock().start();
    Bench bench;
    if (!bench.setUp())
        return 1;

    // (1) and (2): eight tabs, the last one shown.
    if (!bench.openTabs(8)) {
        std::fprintf(stderr, "bench workspace: the tabs did not open\n");
        return 1;
    }
    const QList<TerminalScreen*> tabs = bench.workspace->sessions();
    TerminalScreen* shown = tabs.back();
    const double idleMs = bench.keyToWriteMs(shown);
    for (TerminalScreen* s : tabs)
        if (s != shown)
            s->session()->write("yes 'the quick brown fox jumps over the lazy dog 0123456789 ~ flood'\n");
    runFor(1000);
    const double floodMs = bench.keyToWriteMs(shown);
    std::printf("key to write in the shown pane: %.3f ms with seven tabs flooding, %.3f ms idle\n", floodMs,
                idleMs);
    std::printf("bench workspace_key_to_write: %.3f ms (%.2fx idle background tabs)\n", floodMs,
                idleMs > 0 ? floodMs / idleMs : 0.0);

    shown->session()->write("yes 'the quick brown fox jumps over the lazy dog 0123456789 ~ flood'\n");
    PaintCounter counter;
    app.installEventFilter(&counter);
    runFor(1000);
    counter.paints = 0;
    QElapsedTimer span;
    span.start();
    runFor(5000);
    const double paintsPerSecond = double(counter.paints) * 1000.0 / double(span.elapsed());
    app.removeEventFilter(&counter);
    const double displayRate = 60.0;
    std::printf("terminal view paints during the eight-tab flood: %.1f per second\n", paintsPerSecond);
    std::printf("bench workspace_flood_paints: %.1f /s (%.2fx the %.0f Hz display rate)\n", paintsPerSecond,
                paintsPerSecond / displayRate, displayRate);
    bench.closeAll();

    // (3): twenty idle tabs with full scroll-back.
    runFor(1000);
    const double before = residentMiB();
    if (before < 0) {
        std::printf("idle memory: no /proc here, skipped\n");
        return 0;
    }
    if (!bench.openTabs(20)) {
        std::fprintf(stderr, "bench workspace: twenty tabs did not open\n");
        return 1;
    }
    for (TerminalScreen* s : bench.workspace->sessions())
        s->session()->write("seq -f 'scroll-back line %05g of an idle session, long enough to be typical' 1 "
                            "10000; printf 'FILLED%s\\n' $((6*7))\n");
    int filled = 0;
    for (TerminalScreen* s : bench.workspace->sessions())
        filled += runUntil([&] { return QString::fromStdString(s->terminal().screenText()).contains("FILLED42"); },
                           120000);
    runFor(2000);
    std::printf("tabs with their scroll-back filled: %d of 20\n", filled);
    const double after = residentMiB();
    const double perSession = (after - before) / 20.0;
    std::printf("resident memory: %.1f MiB before, %.1f MiB with 20 idle tabs of 10,000 lines\n", before, after);
    std::printf("bench workspace_idle_memory: %.1f MiB (%.2fx the window before; %.1f MiB per session)\n", after,
                before > 0 ? after / before : 0.0, perSession);
    bench.closeAll();
    return 0;
}
