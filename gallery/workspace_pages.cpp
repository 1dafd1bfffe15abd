// The workspace: four session tabs in four statuses with an unread marker and a bell,
// one tab split into three panes running colourful programs, a files tab beside the
// session it was opened from, and the question asked when the window closes with
// sessions open. Sessions are scripted and timers never
// fire, so each picture holds still.
#include "../tests/support/controller_access.h"
#include "app_window.h"
#include "controller/app_controller.h"
#include "gallery.h"
#include "scripted_session.h"
#include "still_sftp_client.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/terminal_screen.h"
#include "ui/screens/vault_screen.h"
#include "ui/workspace/workspace.h"

#include <QDialog>
#include <QDir>
#include <QHash>
#include <QTimer>
#include <QVBoxLayout>

using namespace velmor;
using namespace velmor::ui;
using velmor::gallery::Script;
using velmor::gallery::ScriptedSession;
using velmor::gallery::StillTimer;

namespace {

const QString kIdentity = QStringLiteral("2b7e1c0a-4d3f-4a8e-9c61-5f2d8a0b7e14");

QByteArray prompt(const QByteArray& host) {
    return "\x1b[1;38;5;79mdeploy@" + host + "\x1b[0m:\x1b[1;38;5;75m~\x1b[0m$ ";
}

QByteArray shellOutput(const QByteArray& host) {
    QByteArray s = prompt(host) + "ls --color\r\n";
    s += "\x1b[1;34mconfig\x1b[0m  \x1b[1;34mdeploy\x1b[0m  \x1b[1;32mdeploy.sh\x1b[0m  "
         "\x1b[1;34mlogs\x1b[0m  README.md  \x1b[36mcurrent -> releases/1.4.2\x1b[0m\r\n";
    s += prompt(host) + "git log --oneline -3\r\n";
    s += "\x1b[33m4f2a9c1\x1b[0m (\x1b[1;36mHEAD -> \x1b[1;32mmain\x1b[0m) Cache rendered templates\r\n";
    s += "\x1b[33m9b07d3e\x1b[0m Retry webhook deliveries with backoff\r\n";
    s += "\x1b[33m1c5e8aa\x1b[0m (\x1b[1;33mtag: v1.4.2\x1b[0m) Release 1.4.2\r\n";
    s += prompt(host);
    return s;
}

// A process table in the colours of a system monitor.
QByteArray monitorOutput() {
    QByteArray s = "\x1b[1mtop\x1b[0m - 09:14:11 up 12 days,  load average: \x1b[1;33m1.82\x1b[0m, 1.40, 1.12\r\n";
    s += "Cpu: \x1b[32m|||||||||||||\x1b[31m||||\x1b[0m          41%   Mem: \x1b[32m||||||||||\x1b[34m|||\x1b[33m||"
         "\x1b[0m     3.1G/7.7G\r\n\r\n";
    s += "\x1b[30;42m  PID USER      %CPU %MEM COMMAND                 \x1b[0m\r\n";
    const char* rows[] = {"  812 postgres  38.2 12.4 postgres: checkpointer",
                          " 1201 deploy    21.7  6.1 node server.js",
                          "  455 root       4.0  0.8 nginx: worker process",
                          " 1998 deploy     1.3  2.2 redis-server *:6379",
                          "    1 root       0.0  0.1 systemd"};
    int i = 0;
    for (const char* row : rows)
        s += QByteArray(i++ == 0 ? "\x1b[1;36m" : "") + row + "\x1b[0m\r\n";
    return s;
}

// A coloured diff.
QByteArray diffOutput() {
    QByteArray s = prompt("web-01") + "git diff --stat HEAD~1 && git diff HEAD~1 -- app/cache.py | head\r\n";
    s += " app/cache.py | 14 \x1b[32m++++++++\x1b[31m------\x1b[0m\r\n";
    s += "\x1b[1mdiff --git a/app/cache.py b/app/cache.py\x1b[0m\r\n";
    s += "\x1b[36m@@ -12,7 +12,9 @@\x1b[0m def render(template, context):\r\n";
    s += "\x1b[31m-    return engine.render(template, context)\x1b[0m\r\n";
    s += "\x1b[32m+    key = cache_key(template, context)\x1b[0m\r\n";
    s += "\x1b[32m+    if (hit := cache.get(key)) is not None:\x1b[0m\r\n";
    s += "\x1b[32m+        return hit\x1b[0m\r\n";
    s += prompt("web-01");
    return s;
}

Host makeHost(const QString& id, const QString& label, const QString& address, bool always = false) {
    Host host;
    host.id = id;
    host.label = label;
    host.address = address;
    host.username = QStringLiteral("deploy");
    host.port = 22;
    host.identityId = kIdentity;
    host.alwaysConnected = always;
    return host;
}

// A window like the program's, unlocked, with the workspace over the vault.
class WorkspaceGallery : public gallery::AppWindow {
public:
    WorkspaceGallery()
        : AppWindow([](AppController::Options& options) {
              options.syncDebounceMs = 3600 * 1000;
              options.autoSyncIntervalMs = 3600 * 1000;
          }) {
        const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
        Identity password;
        password.id = kIdentity;
        password.label = QStringLiteral("deploy password");
        password.type = IdentityType::Password;
        password.password = QStringLiteral("secret");
        access()
            .session(std::make_unique<Session>(QStringLiteral("https://sync.velmor.app"),
                                               QStringLiteral("ada@example.com"), device,
                                               QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                               std::make_shared<HlcClock>(device, std::nullopt, clock)))
            .identities({password});
        stack->setFirstScreen(new VaultScreen(*scope));
        Workspace::Options options;
        options.screenOptions = [this] {
            TerminalScreen::Options screen;
            screen.createTimer = [] {
                return std::make_unique<StillTimer>();
            };
            const Script script = _next.first;
            const QByteArray output = _next.second;
            screen.createSession = [script, output] {
                return std::make_unique<ScriptedSession>(script, output);
            };
            return screen;
        };
        options.filesOptions = [] {
            FileBrowserScreen::Options files;
            files.createClient = [] { return std::make_unique<gallery::StillSftpClient>(); };
            files.downloadFolder = QDir::tempPath();
            return files;
        };
        workspace = new Workspace(*scope, stack, std::move(options), this);
        layout()->addWidget(workspace);
        workspace->setTabsVisible(true);
    }
    ~WorkspaceGallery() override {
        delete workspace; // holds the stack
        stack = nullptr;
    }

    // The next screen made runs this script.
    void next(Script script, QByteArray output = {}) { _next = {script, std::move(output)}; }

    Workspace* workspace = nullptr;

private:
    std::pair<Script, QByteArray> _next{Script::Hang, {}};
};

} // namespace

VELMOR_GALLERY_PAGE(workspace_tabs, 1280, 760) {
    auto* w = new WorkspaceGallery;
    w->next(Script::Hang);
    w->workspace->openSession(makeHost(QStringLiteral("h-db"), QStringLiteral("db-primary"),
                                       QStringLiteral("10.0.4.12")));
    w->next(Script::ShellThenDrop, shellOutput("cache-02"));
    w->workspace->openSession(makeHost(QStringLiteral("h-cache"), QStringLiteral("cache-02"),
                                       QStringLiteral("cache-02.example.com"), true));
    w->next(Script::WrongPassword);
    w->workspace->openSession(makeHost(QStringLiteral("h-build"), QStringLiteral("build-runner"),
                                       QStringLiteral("ci.example.com")));
    w->next(Script::Shell, shellOutput("web-01") + "\x07");
    w->workspace->openSession(makeHost(QStringLiteral("h-web-2"), QStringLiteral("web-01"),
                                       QStringLiteral("web-01.example.com")));
    w->next(Script::Shell, shellOutput("web-01"));
    w->workspace->openSession(makeHost(QStringLiteral("h-web"), QStringLiteral("web-01 · production"),
                                       QStringLiteral("web-01.example.com")));
    return w;
}

VELMOR_GALLERY_PAGE(workspace_split, 1400, 860) {
    auto* w = new WorkspaceGallery;
    const Host web = makeHost(QStringLiteral("h-web"), QStringLiteral("web-01"), QStringLiteral("web-01.example.com"));
    w->next(Script::Shell, shellOutput("web-01"));
    w->workspace->openSession(web);
    w->next(Script::Shell, monitorOutput());
    w->workspace->split(PaneTab::Direction::Right,
                        makeHost(QStringLiteral("h-db"), QStringLiteral("db-primary"), QStringLiteral("10.0.4.12")));
    w->next(Script::Shell, diffOutput());
    w->workspace->split(PaneTab::Direction::Down, web);
    return w;
}

VELMOR_GALLERY_PAGE(workspace_files, 1280, 760) {
    auto* w = new WorkspaceGallery;
    const Host web = makeHost(QStringLiteral("h-web"), QStringLiteral("web-01"), QStringLiteral("web-01.example.com"));
    w->next(Script::Shell, shellOutput("web-01"));
    w->workspace->openSession(web);
    w->next(Script::Shell, shellOutput("cache-02"));
    w->workspace->openSession(makeHost(QStringLiteral("h-cache"), QStringLiteral("cache-02"),
                                       QStringLiteral("cache-02.example.com")));
    w->workspace->setCurrentIndex(1);
    w->workspace->openFiles(web);
    return w;
}

VELMOR_GALLERY_PAGE(workspace_quit, 1280, 760) {
    auto* w = new WorkspaceGallery;
    w->next(Script::Shell, shellOutput("web-01"));
    w->workspace->openSession(makeHost(QStringLiteral("h-web"), QStringLiteral("web-01"),
                                       QStringLiteral("web-01.example.com")));
    w->next(Script::Shell, shellOutput("cache-02"));
    w->workspace->openSession(makeHost(QStringLiteral("h-cache"), QStringLiteral("cache-02"),
                                       QStringLiteral("cache-02.example.com")));
    w->resize(1280, 760);
    w->show();
    gallery::settle();
    // Not awaited: the dialog is pictured, then closed with the window.
    w->prompts.confirm(w, Workspace::quitRequest(w->workspace->sessionCount()));
    gallery::settle();
    if (auto* dialog = w->findChild<QDialog*>())
        gallery::save(dialog, QStringLiteral("workspace_quit"));
    delete w;
    return nullptr;
}
