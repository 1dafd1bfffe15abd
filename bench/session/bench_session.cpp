// Terminal screen figures, against references measured in the same run, all on one
// private sshd on loopback:
//   cat throughput   `cat` of 100 MiB of coloured log lines through the screen (parsed
//                    into the terminal and painted offscreen) against the SSH session
//                    alone (bytes counted, nothing parsed)
//   key to write     a key press posted to the terminal view until the session's
//                    write(), idle and during the flood, against an event posted to a
//                    plain object at the same moments (the event loop's own delay)
//   Ctrl+C           from Ctrl+C during an endless flood until the shell's next output
//                    is on the screen, against the SSH session alone
// Each figure ends in a line `bench <name>: <value> <unit> (<ratio>x <reference>)`.
#include "../../tests/support/controller_access.h"
#include "controller/app_controller.h"
#include "session/session.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_factory.h"
#include "ssh/ssh_key_generator.h"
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

namespace {

using velmor::bench::benchClock;
using velmor::bench::median;
using velmor::bench::now;
using velmor::bench::runFor;
using velmor::bench::runUntil;

// 100 * 1024 * 1024 = 104857600 bytes, the exact length colouredLog() is asked for and setUp()
// checks the written file against.
constexpr qint64 kFileSize = 100LL * 1024 * 1024;
const char* const kCipher = "aes256-gcm@openssh.com";

// Takes the samples by value, so sorting leaves the caller's vector in the order of measurement.
// The index is p times the size, rounded down and held to the last element: with 200 samples, p =
// 0.99 picks index 198, the second largest, and p = 1.0 would be index 200 and becomes 199, the
// maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Coloured log lines, as a busy service prints them.
QByteArray colouredLog(qint64 bytes) {
    // Each level has equal visible width, and INFO stands in the table twice so that it is drawn
    // about twice as often as the others.
    static const char* levels[] = {"\x1b[32mINFO \x1b[0m", "\x1b[32mINFO \x1b[0m", "\x1b[36mDEBUG\x1b[0m",
                                   "\x1b[33mWARN \x1b[0m", "\x1b[1;31mERROR\x1b[0m"};
    static const char* paths[] = {"/api/v1/items", "/api/v1/users/42/profile", "/static/app.js", "/healthz",
                                  "/api/v1/search?q=terminal&page=3"};
    // A fixed seed, so that the log does not change from one run to the next and the figures stay
    // comparable.
    quint32 s = 1;
    // Steps the 32-bit state, which wraps on overflow, and returns a value from 0 to n - 1. The
    // lowest 8 bits are dropped because the low bits of such a generator repeat after short
    // periods, which would show in small ranges such as below(5).
    const auto below = [&](quint32 n) {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) % n;
    };
    QByteArray out;
    // The loop stops after the line that reaches the wanted size, so it may overshoot by less than
    // one line buffer. The spare 256 bytes cover that without a reallocation.
    out.reserve(bytes + 256);
    char buf[256];
    while (out.size() < bytes) {
        const int n =
            std::snprintf(buf, sizeof buf,
                          "\x1b[2m2026-03-%02u 12:%02u:%02u.%03u\x1b[0m %s [worker-%u] GET %s "
                          "status=\x1b[1m%u\x1b[0m bytes=%u duration=%ums\r\n",
                          1 + below(28), below(60), below(60), below(1000), levels[below(5)], below(16),
                          paths[below(5)], 200 + below(4) * 100, below(100000), below(900));
        // The longest line these formats can give is well below 256 bytes, so the count snprintf
        // returns is also the number of bytes in the buffer.
        out.append(buf, n);
    }
    // Cuts the overshoot to hit the size exactly; the last line may therefore end in its middle.
    out.truncate(bytes);
    return out;
}

// A command whose output, but not its echo, holds the marker.
const char* const kReadyProbe = "printf 'READY%s\\n' $((6*7))\n";
// The shell turns $((6*7)) into 42, so this text appears once printf has run, while the echoed
// command line still reads READY%s.
const char* const kReadyMarker = "READY42";

// Sends `ask` every two seconds until `answered()`, for at most 30 seconds.
bool untilAnswered(const std::function<void()>& ask, const std::function<bool()>& answered) {
    // 15 attempts of 2000 ms each make up the 30 seconds. Asking again does no harm, as the probe
    // just prints its marker once more.
    for (int attempt = 0; attempt < 15; ++attempt) {
        ask();
        if (runUntil(answered, 2000))
            return true;
    }
    return false;
}

// Forwards to a real session and stamps the moment of each write.
class TimingSession final : public SshSession {
public:
    // Connects the inner session's signals to the same signals of this object, so whoever listens
    // to the wrapper gets output and events as if it were the real session.
    explicit TimingSession(std::unique_ptr<SshSession> inner) : _inner(std::move(inner)) {
        QObject::connect(_inner.get(), &SshSession::output, this, &SshSession::output);
        QObject::connect(_inner.get(), &SshSession::events, this, &SshSession::events);
    }
    QCoro::Task<void> connect(SshBackendConfig config) override {
        SshSession* inner = _inner.get();
        co_await inner->connect(std::move(config));
    }
    void write(const QByteArray& bytes) override {
        // Stamped before the bytes are passed on, so the time the real write takes is not part of
        // a key's latency. The counter lets a waiter tell a new write from the one before it.
        lastWrite = now();
        ++writes;
        _inner->write(bytes);
    }
    void resize(int columns, int rows) override { _inner->resize(columns, rows); }
    QCoro::Task<void> close() override {
        SshSession* inner = _inner.get();
        co_await inner->close();
    }
    void setManualAcknowledge(bool manual) override { _inner->setManualAcknowledge(manual); }
    void acknowledge(qint64 bytes) override { _inner->acknowledge(bytes); }

    // Static because the screen creates its session through a factory and the benchmark never
    // holds the wrapper itself. The sessions measured alone are not wrapped and so leave these
    // values untouched. They are never reset: readers compare against a count or time taken before
    // they post.
    static inline qint64 lastWrite = 0;
    static inline qint64 writes = 0;

private:
    std::unique_ptr<SshSession> _inner;
};

// Stamps the moment a posted event is delivered.
class Probe final : public QObject {
public:
    // Handles just the plain user event the benchmark posts and leaves other types to QObject. As
    // in TimingSession, the count shows that a new delivery has happened and the stamp says when,
    // so the waiter's own wake-up delay is not measured.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            delivered = now();
            ++count;
            return true;
        }
        return QObject::event(e);
    }
    qint64 delivered = 0;
    qint64 count = 0;
};

// Holds the server, the data file, the key and the running user interface for the whole run.
// Members are destroyed in reverse order, so the window and the controller go before the folders
// and the sshd they work with. `stack` and `screen` are plain pointers to widgets that live in the
// window and must not be used once it is gone.
struct Bench {
    SshdFixture sshd;
    QTemporaryDir dir;
    QTemporaryDir dataDir; // apart from `dir`: the vault makes its folder private
    QString dataPath;
    GeneratedSshKey key;
    std::shared_ptr<KnownHosts> knownHosts;

    std::unique_ptr<AppController> controller;
    std::unique_ptr<QWidget> window;
    ui::ScreenStack* stack = nullptr;
    std::unique_ptr<ui::AppScope> scope;
    ui::DialogPrompts prompts;
    TerminalScreen* screen = nullptr;

    bool setUp() {
        // Leaves the server a single cipher to offer, so the screen's session and the session
        // alone cannot negotiate different ones and be compared at different encryption costs.
        sshd.setExtraConfig({QStringLiteral("Ciphers %1").arg(QString::fromLatin1(kCipher))});
        if (!sshd.start()) {
            std::fprintf(stderr, "bench session: no sshd: %s\n", qPrintable(sshd.unavailableReason()));
            return false;
        }
        // One fresh key pair serves both sides: the public half goes to sshd, the private half
        // into the vault identity for the screen and into the credentials of aloneSession().
        key = generateEd25519Key(QStringLiteral("bench"));
        sshd.addAuthorizedKey(key.publicKeyLine);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
        // The data file must be readable by the test user.
        QFile::setPermissions(dataDir.path(),
                              QFile::permissions(dataDir.path()) | QFile::ReadOther | QFile::ExeOther);
        dataPath = dataDir.filePath(QStringLiteral("log.txt"));
        QFile data(dataPath);
        // A short write counts as failure, since the MB/s figures divide by kFileSize and not by
        // the real length of the file.
        if (!data.open(QIODevice::WriteOnly) || data.write(colouredLog(kFileSize)) != kFileSize)
            return false;
        data.close();
        // The shell that runs `cat` may belong to another user than this process, so reading is
        // opened to others as well.
        data.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);

        // An unlocked vault (no sync server) holding the key.
        ui::applyTheme(*qApp);
        // Both sync delays are one hour (3600 * 1000 ms), which keeps timed sync work out of the
        // measurements.
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.filePath(QStringLiteral("vault")));
        options.defaultServerUrl = QStringLiteral("http://127.0.0.1:9");
        options.syncDebounceMs = 3600 * 1000;
        options.autoSyncIntervalMs = 3600 * 1000;
        controller = std::make_unique<AppController>(std::move(options));
        const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
        Identity identity;
        identity.id = QStringLiteral("7d1c3a52-9e0b-4f6a-8c2d-1b3e5f7a9c0d");
        identity.label = QStringLiteral("bench key");
        identity.type = IdentityType::Key;
        identity.privateKeyPem = key.privateKeyText;
        // The session and the identity are put into the controller directly, so no sign-in to an
        // account is needed. The host below refers to this identity by its id, which is how the
        // screen comes by the private key.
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
        layout->addWidget(stack);
        auto* notices = new ui::Notices(window.get());
        scope = std::make_unique<ui::AppScope>(ui::AppScope{*controller, *stack, *notices, prompts, {}});
        // An empty widget serves as the bottom of the stack, and the terminal screen is pushed on
        // top of it as in the application.
        stack->setFirstScreen(new QWidget);
        // A fixed size keeps the area to be painted the same from run to run, which the throughput
        // through the screen depends on.
        window->resize(1100, 720);
        window->show();

        Host host;
        host.id = QStringLiteral("0f2b7c1e-5a7d-4c2e-9b1a-3d4e5f607182");
        host.label = QStringLiteral("loopback");
        host.address = sshd.host();
        host.port = sshd.port();
        host.username = sshd.user();
        host.identityId = identity.id;
        TerminalScreen::Options screenOptions;
        // Wraps the real session so that each write of the screen is stamped. The lambda holds its
        // own shared pointer to the known hosts and does not reach into Bench.
        screenOptions.createSession = [kh = knownHosts] {
            return std::make_unique<TimingSession>(createSshSession(kh));
        };
        screen = new TerminalScreen(*scope, host, std::move(screenOptions));
        stack->push(screen);
        // Waits up to 30 seconds for the connection. Being connected does not yet mean that the
        // shell reads its input, hence the probe that follows.
        if (!runUntil([&] { return screen->status() == TerminalScreen::kConnected; }, 30000)) {
            std::fprintf(stderr, "bench session: the screen did not connect\n");
            return false;
        }
        // Input typed while the shell is still starting may be dropped: ask until it answers.
        return untilAnswered([&] { screen->session()->write(kReadyProbe); },
                             [&] { return screenShows(QString::fromLatin1(kReadyMarker)); });
    }

    // Signs in with a new session that has no terminal behind it and returns it once its shell has
    // answered the probe, so that a caller's timing covers neither sign-in nor shell start.
    // Returns null, with the reason on stderr, when either step fails.
    std::unique_ptr<NativeSshSession> aloneSession() {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        auto session = std::make_unique<NativeSshSession>(options);
        bool connected = false;
        QString failure;
        // `connected` is latched: a later event does not clear it. The handler refers to locals of
        // this function, so it is disconnected below before the session is handed out.
        QObject::connect(session.get(), &SshSession::events, session.get(), [&](const QString& e) {
            connected = connected || e == QLatin1String("connected");
            if (e.startsWith(QLatin1String("error:")))
                failure = e;
        });
        SshBackendConfig config;
        config.target = {sshd.host(), sshd.port(), sshd.user()};
        config.credentials.privateKey = key.privateKeyText;
        QCoro::waitFor(session->connect(config));
        QObject::disconnect(session.get(), &SshSession::events, session.get(), nullptr);
        if (!connected) {
            std::fprintf(stderr, "bench session: the session alone did not connect: %s\n",
                         qPrintable(failure));
            return nullptr;
        }
        QByteArray tail;
        // Keeps the last 256 bytes across chunks, so that a marker split between two of them is
        // still found.
        QObject::connect(session.get(), &SshSession::output, session.get(),
                         [&](const QByteArray& chunk) { tail = (tail + chunk).right(256); });
        const bool ready = untilAnswered([&] { session->write(kReadyProbe); },
                                         [&] { return tail.contains(kReadyMarker); });
        // The handler writes to the local `tail`, which ends with this function while the session
        // lives on. Without this, the next output would touch a dead variable.
        QObject::disconnect(session.get(), &SshSession::output, session.get(), nullptr);
        if (!ready) {
            std::fprintf(stderr, "bench session: the shell of the session alone did not answer\n");
            return nullptr;
        }
        return session;
    }

    // Empty when the test user can read the data file; otherwise the shell's complaint.
    // The file lives in a temporary folder of this process's user, which another user
    // may not be able to enter (a private TMPDIR, a folder above it without search
    // permission), and `cat` would then fail at once and time nothing.
    QString dataFileProblem() {
        // Reads one byte of the file as the shell's user and reports the result. As with the ready
        // probe, %s keeps the echoed command from containing DATAOK or DATAFAILED.
        const QString command = QStringLiteral("head -c 1 '%1' >/dev/null && printf 'DATA%s\\n' OK || "
                                               "printf 'DATA%s\\n' FAILED\n")
                                    .arg(dataPath);
        screen->session()->write(command.toUtf8());
        // Waits for either outcome, so an unreadable file is reported at once and not after the
        // full 30 seconds.
        if (!runUntil([&] { return screenShows(QStringLiteral("DATAOK")) || screenShows(QStringLiteral("DATAFAILED")); },
                      30000))
            return QStringLiteral("the shell did not answer");
        if (screenShows(QStringLiteral("DATAOK")))
            return QString();
        // Looks on the screen for the error message of `head` itself, which names the cause; the
        // general text at the end is for when no such line is found.
        const QStringList lines = QString::fromStdString(screen->terminal().screenText()).split(QLatin1Char('\n'));
        for (const QString& l : lines)
            if (l.startsWith(QLatin1String("head:")))
                return l.trimmed();
        return QStringLiteral("head could not read it");
    }

    // Looks at the terminal's current text, so a marker left by an earlier command would match
    // too. Callers therefore clear the screen first or use a marker that has not been printed yet.
    bool screenShows(const QString& marker) const {
        return QString::fromStdString(screen->terminal().screenText()).contains(marker);
    }

    // Posts the key instead of sending it, so that it waits its turn in the event queue as a real
    // key press does; that wait is part of what is measured. Qt takes ownership of a posted event
    // and deletes it.
    void postKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
        QCoreApplication::postEvent(screen->view(), new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
    }
};

// Runs `command` on a session alone and waits for `marker` in its output; seconds.
double aloneRun(NativeSshSession& session, const QByteArray& command, const QByteArray& marker) {
    // The tail is cut to 1024 bytes, so the search per chunk stays cheap however much output has
    // gone by, and the session alone remains a fair lower bound for the cost.
    QByteArray tail;
    bool done = false;
    const auto c = QObject::connect(&session, &SshSession::output, &session, [&](const QByteArray& chunk) {
        // The marker may share its chunk with a long coloured prompt after it.
        tail = (tail + chunk.right(1024)).right(1024);
        if (tail.contains(marker))
            done = true;
    });
    // The clock starts before the command is written, so the result covers its way to the shell,
    // all of the output and the marker's way back.
    const qint64 t0 = now();
    session.write(command);
    // Gives up after two minutes; -1 tells the caller that there is no valid time.
    if (!runUntil([&] { return done; }, 120000, 1))
        return -1;
    QObject::disconnect(c);
    return double(now() - t0) / 1e9;
}

// The caller works out the ratio, since its meaning differs: for throughput a value above 1 means
// the screen is faster than the reference, for the latencies it means slower.
void line(const char* name, double value, const char* unit, double ratio, const char* reference) {
    std::printf("bench %s: %.3f %s (%.2fx %s)\n", name, value, unit, ratio, reference);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Points the standard paths at Qt's test locations, which keeps the run away from the user's
    // own settings and data.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    benchClock().start();
    // Declared after the application object and thus destroyed before it, as widgets must not
    // outlive QApplication.
    Bench bench;
    if (!bench.setUp())
        return 1;
    // Decimal megabytes: 104857600 / 1e6 gives about 104.86, so the rates are MB/s and not MiB/s.
    const double mb = kFileSize / 1e6;
    const QString dataProblem = bench.dataFileProblem();
    // VELMOR_BENCH_SESSION_ONLY=ctrl_c measures the Ctrl+C figure alone (for profiling it).
    const bool ctrlCOnly = qEnvironmentVariable("VELMOR_BENCH_SESSION_ONLY") == QLatin1String("ctrl_c");
    // Guards the parts that read the data file. The idle key and Ctrl+C parts do not need it and
    // run either way.
    const bool withData = dataProblem.isEmpty() && !ctrlCOnly;
    if (!withData && !ctrlCOnly)
        std::fprintf(stderr,
                     "bench session: cat throughput and key to write during the flood not measured: the test "
                     "user %s cannot read the data file %s (%s); its folder must be reachable by that user "
                     "(point TMPDIR at a folder every user can enter)\n",
                     qPrintable(bench.sshd.user()), qPrintable(bench.dataPath), qPrintable(dataProblem));

    // ---- cat throughput: the screen and the session alone take turns ----
    double screenRate = 0;
    // Each side keeps its best rate of the three rounds, which leaves out rounds slowed by other
    // work on the machine.
    double aloneRate = 0;
    for (int round = 0; withData && round < 3; ++round) {
        // A new marker per round: END42, END142, END242. None of them contains another, so a
        // leftover from an earlier round cannot end the wait too soon.
        const QString marker = QStringLiteral("END%1").arg(42 + 100 * round);
        // `stty -opost` stops the remote terminal from rewriting line ends. The log already has
        // \r\n, and this way the bytes of the file arrive unchanged. Both sides are given this
        // same command.
        const QByteArray command = QStringLiteral("stty -opost; cat %1; printf 'END%s\\n' $((42+100*%2))\n")
                                       .arg(bench.dataPath)
                                       .arg(round)
                                       .toUtf8();
        bench.screen->clearScreen();
        const qint64 t0 = now();
        // Written straight to the session, as typing the command through the view is not part of
        // this figure.
        bench.screen->session()->write(command);
        // The marker follows the file in the output, so seeing it in the terminal's text means
        // that everything before it has been parsed as well.
        if (!runUntil([&] { return bench.screenShows(marker); }, 600000)) {
            std::fprintf(stderr, "bench session: cat through the screen did not finish\n");
            return 1;
        }
        const double screenSeconds = double(now() - t0) / 1e9;
        screenRate = std::max(screenRate, mb / screenSeconds);

        // A new session for each round, while the screen keeps its one connection throughout. Its
        // sign-in lies outside the time that aloneRun() takes.
        auto alone = bench.aloneSession();
        if (!alone)
            return 1;
        const double aloneSeconds = aloneRun(*alone, command, marker.toUtf8());
        if (aloneSeconds < 0) {
            std::fprintf(stderr, "bench session: cat through the session alone did not finish\n");
            return 1;
        }
        aloneRate = std::max(aloneRate, mb / aloneSeconds);
        QCoro::waitFor(alone->close());
        std::printf(
            "cat round %d: screen %.1f MB/s (%.2f s), session alone %.1f MB/s (%.2f s), %.0f MB, cipher %s\n",
            round + 1, mb / screenSeconds, screenSeconds, mb / aloneSeconds, aloneSeconds, mb, kCipher);
    }

    // ---- key press to write, idle ----
    Probe probe;
    std::vector<double> keyIdle;
    std::vector<double> probeIdle;
    for (int i = 0; i < 200; ++i) {
        // Taken before the key is posted, so the wait below ends with the write this key causes
        // and not with an older one.
        const qint64 writes = TimingSession::writes;
        const qint64 t0 = now();
        bench.postKey(Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        runUntil([&] { return TimingSession::writes > writes; }, 5000, 1);
        // From nanoseconds to microseconds. The end point is the stamp made in write(), so it does
        // not matter how late runUntil() notices it.
        keyIdle.push_back(double(TimingSession::lastWrite - t0) / 1e3);
        const qint64 p0 = now();
        // The same measurement with an object that does no work, right after the key, so that both
        // meet the event loop under the same conditions.
        const qint64 count = probe.count;
        QCoreApplication::postEvent(&probe, new QEvent(QEvent::User));
        runUntil([&] { return probe.count > count; }, 5000, 1);
        probeIdle.push_back(double(probe.delivered - p0) / 1e3);
        // A short pause with the event loop running gives the echo of the key a chance to be
        // handled before the next sample.
        runFor(2);
    }
    // The 200 typed letters are still on the shell's input line; without this they would become
    // the start of the next command.
    bench.screen->session()->write("\x15"); // Ctrl+U: forget the typed line
    runFor(200);

    // ---- key press to write, during the flood ----
    std::vector<double> keyFlood;
    std::vector<double> probeFlood;
    if (withData) {
        const QByteArray command =
            QStringLiteral("cat %1; printf 'FLOOD%s\\n' $((6*7))\n").arg(bench.dataPath).toUtf8();
        bench.screen->session()->write(command);
        // -1 in either of the two posted times means that no sample of that kind is under way.
        qint64 keyPosted = -1;
        qint64 keyWrites = 0;
        qint64 probePosted = -1;
        qint64 probeCount = 0;
        bool key = true;
        // Samples are taken from a timer because the flood itself runs in the wait below. The
        // timer only collects results: the end times were stamped on delivery, so its 7 ms step
        // does not add to the latencies.
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            if (keyPosted >= 0 && TimingSession::writes > keyWrites) {
                keyFlood.push_back(double(TimingSession::lastWrite - keyPosted) / 1e3);
                keyPosted = -1;
            }
            if (probePosted >= 0 && probe.count > probeCount) {
                probeFlood.push_back(double(probe.delivered - probePosted) / 1e3);
                probePosted = -1;
            }
            // At most one event is under way at a time, so a key never queues behind the probe or
            // the other way round.
            if (keyPosted >= 0 || probePosted >= 0)
                return;
            // Key and probe take turns, which spreads both over the whole flood. The counter is
            // read before posting, as in the idle part.
            if (key) {
                keyWrites = TimingSession::writes;
                keyPosted = now();
                bench.postKey(Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
            } else {
                probeCount = probe.count;
                probePosted = now();
                QCoreApplication::postEvent(&probe, new QEvent(QEvent::User));
            }
            key = !key;
        });
        // One tick can collect a result and post the next event. With quick answers the first tick
        // posts a key, the second collects it and posts the probe, the third posts a key again:
        // one key every 14 ms at best.
        sampler.start(7);
        if (!runUntil([&] { return bench.screenShows(QStringLiteral("FLOOD42")); }, 600000)) {
            std::fprintf(stderr, "bench session: the flood did not finish\n");
            return 1;
        }
        sampler.stop();
        // The letters typed during the flood wait at the prompt; Ctrl+C drops that line so that
        // the next command starts clean.
        bench.screen->session()->write("\x03");
        runFor(300);
    }

    // ---- Ctrl+C during an endless flood ----
    // noflsh: the command typed right after Ctrl+C must survive the interrupt.
    const QByteArray yes = "stty noflsh; yes 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ'\n";
    // Its output, STOP42, proves that the shell is back: printf cannot run before the flood has
    // been interrupted.
    const QByteArray after = "printf 'STOP%s\\n' $((6*7))\n";
    std::vector<double> ctrlScreen;
    std::vector<double> ctrlAlone;
    constexpr int kCtrlCRounds = 5;
    for (int round = 0; round < kCtrlCRounds; ++round) {
        // Removes the STOP42 of the round before, which would otherwise end this round's wait at
        // once.
        bench.screen->clearScreen();
        bench.screen->session()->write(yes);
        // Lets the flood run for 1.5 seconds first, so that output is already on its way when
        // Ctrl+C is pressed.
        runFor(1500);
        const qint64 t0 = now();
        // Goes through the view like a real key press, so the screen's own delay under load is
        // part of the figure.
        bench.postKey(Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
        // Waits until Ctrl+C has reached the session. If the next command were written earlier, it
        // would arrive ahead of the interrupt. The write of the flood command is older than t0 and
        // so does not count.
        runUntil([&] { return TimingSession::lastWrite >= t0; }, 5000, 1);
        bench.screen->session()->write(after);
        if (!runUntil([&] { return bench.screenShows(QStringLiteral("STOP42")); }, 120000, 1)) {
            std::fprintf(stderr, "bench session: Ctrl+C did not stop the flood on the screen\n");
            return 1;
        }
        // From nanoseconds to milliseconds. The time includes the round trip of the printf
        // command, as it does for the session alone.
        ctrlScreen.push_back(double(now() - t0) / 1e6);
        bench.screen->session()->write("clear\n");
        runFor(300);

        auto alone = bench.aloneSession();
        if (!alone)
            return 1;
        alone->write(yes);
        runFor(1500);
        // Here the interrupt and the next command go out in a single write; nothing lies in
        // between that could reorder them.
        const double seconds = aloneRun(*alone, "\x03" + after, "STOP42");
        if (seconds < 0)
            return 1;
        ctrlAlone.push_back(seconds * 1e3);
        QCoro::waitFor(alone->close());
    }

    // These times are held in microseconds. The flood figures below are divided by 1e3 to print
    // milliseconds.
    std::printf("key to write, idle: median %.1f us, p99 %.1f us (posted event: median %.1f us)\n",
                median(keyIdle), percentile(keyIdle, 0.99), median(probeIdle));
    if (withData)
        std::printf("key to write, during the flood: median %.2f ms, p99 %.2f ms, max %.2f ms over %zu keys "
                "(posted event: median %.2f ms, p99 %.2f ms)\n",
                median(keyFlood) / 1e3, percentile(keyFlood, 0.99) / 1e3, percentile(keyFlood, 1.0) / 1e3,
                keyFlood.size(), median(probeFlood) / 1e3, percentile(probeFlood, 0.99) / 1e3);
    std::printf("Ctrl+C until the next prompt output: screen %.1f ms, session alone %.1f ms (medians of %d; "
                "screen rounds:",
                median(ctrlScreen), median(ctrlAlone), kCtrlCRounds);
    for (const double ms : ctrlScreen)
        std::printf(" %.1f", ms);
    std::printf(" ms)\n");

    if (withData)
        line("session_cat_throughput", screenRate, "MB/s", screenRate / aloneRate, "SSH session alone");
    // The lower limit of 0.001 keeps the ratio from dividing by zero when the reference median is
    // 0.
    line("session_key_to_write_idle", median(keyIdle), "us",
         median(keyIdle) / std::max(0.001, median(probeIdle)), "posted event");
    // The value is turned into milliseconds, but the ratio is taken from the two medians in
    // microseconds, so the units cancel out.
    if (withData)
        line("session_key_to_write_flood", median(keyFlood) / 1e3, "ms",
             median(keyFlood) / std::max(0.001, median(probeFlood)), "posted event during the flood");
    line("session_ctrl_c", median(ctrlScreen), "ms", median(ctrlScreen) / std::max(0.001, median(ctrlAlone)),
         "SSH session alone");

    // The window goes first, as its screens work with the controller; the event loop then runs
    // briefly to let pending work finish before the controller is disposed of. After the reset,
    // the plain pointers in `bench` no longer point to anything.
    bench.window.reset();
    runFor(100);
    bench.controller->dispose();
    // Figures left out because the data file cannot be read make the run fail, while leaving them
    // out on request through the environment variable does not.
    return withData || ctrlCOnly ? 0 : 1;
}
