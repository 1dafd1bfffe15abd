// The terminal screen in its main states: connecting (the overlay), connected with
// colourful output, reconnecting with the countdown, a failed sign-in, and the narrow
// layout. Sessions are scripted and the reconnect timers never fire, so each picture
// holds still.
#include "../tests/support/controller_access.h"
#include "controller/app_controller.h"
#include "app_window.h"
#include "gallery.h"
#include "scripted_session.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "sync/local_store.h"
#include "ui/elements/app_scope.h"
#include "ui/elements/notices.h"
#include "ui/elements/prompts.h"
#include "ui/elements/screen_stack.h"
#include "ui/screens/terminal_screen.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

using namespace velmor;
using namespace velmor::ui;
using velmor::gallery::Script;
using velmor::gallery::ScriptedSession;
using velmor::gallery::StillTimer;

namespace {

const QString kIdentity = QStringLiteral("7d1c3a52-9e0b-4f6a-8c2d-1b3e5f7a9c0d");

// A shell session with colour: prompt, listing, log, a colour ramp.
QByteArray colourfulShell() {
    QByteArray s;
    const QByteArray prompt = "\x1b[1;38;5;79mdeploy@web-01\x1b[0m:\x1b[1;38;5;75m~/app\x1b[0m$ ";
    s += "Welcome to Debian GNU/Linux 12 (bookworm)\r\n\r\n";
    s += "Last login: Mon Jun 16 09:12:44 2025 from 10.0.0.2\r\n";
    s += prompt + "ls --color\r\n";
    s += "\x1b[1;34mconfig\x1b[0m  \x1b[1;34mdeploy\x1b[0m  \x1b[1;32mdeploy.sh\x1b[0m  "
         "\x1b[1;34mlogs\x1b[0m  README.md  \x1b[1;31mrelease-1.4.2.tar.gz\x1b[0m  "
         "\x1b[36mcurrent -> releases/1.4.2\x1b[0m\r\n";
    s += prompt + "git log --oneline --graph -5\r\n";
    s += "* \x1b[33m4f2a9c1\x1b[0m (\x1b[1;36mHEAD -> \x1b[1;32mmain\x1b[0m, \x1b[1;31morigin/main\x1b[0m) "
         "Cache rendered templates\r\n";
    s += "* \x1b[33m9b07d3e\x1b[0m Retry webhook deliveries with backoff\r\n";
    s += "* \x1b[33m1c5e8aa\x1b[0m (\x1b[1;33mtag: v1.4.2\x1b[0m) Release 1.4.2\r\n";
    s += "* \x1b[33m77de012\x1b[0m Fix time zone of the nightly report\r\n";
    s += prompt + "systemctl status app --no-pager | head -3\r\n";
    s += "\x1b[1;32m●\x1b[0m app.service - Web application\r\n";
    s += "     Loaded: loaded (/etc/systemd/system/app.service; \x1b[1;32menabled\x1b[0m)\r\n";
    s += "     Active: \x1b[1;32mactive (running)\x1b[0m since Mon 2025-06-16 08:02:11 UTC; 1h 10min ago\r\n";
    s += prompt + "tail -n 4 logs/app.log\r\n";
    s += "\x1b[2m09:14:02\x1b[0m \x1b[32mINFO \x1b[0m GET /health \x1b[32m200\x1b[0m 1.2ms\r\n";
    s += "\x1b[2m09:14:05\x1b[0m \x1b[33mWARN \x1b[0m slow query \x1b[1m(412ms)\x1b[0m on orders\r\n";
    s += "\x1b[2m09:14:09\x1b[0m \x1b[31mERROR\x1b[0m upstream timeout: \x1b[4mpayments.internal\x1b[0m\r\n";
    s += "\x1b[2m09:14:11\x1b[0m \x1b[32mINFO \x1b[0m POST /orders \x1b[32m201\x1b[0m 18.4ms\r\n";
    s += prompt + "colors\r\n";
    // A hue ramp through the 6x6x6 cube, then the grey ramp.
    for (int c : {196, 202, 208, 214, 220, 226, 190, 154, 118, 82, 46,  47,  48,
                  49,  50,  51,  45,  39,  33,  27,  21,  57,  93, 129, 165, 201})
        s += "\x1b[48;5;" + QByteArray::number(c) + "m  ";
    s += "\x1b[0m\r\n";
    for (int c = 232; c < 256; ++c)
        s += "\x1b[48;5;" + QByteArray::number(c) + "m  ";
    s += "\x1b[0m\r\n" + prompt;
    return s;
}

// A window like the program's over an unlocked vault with one password identity.
class SessionGallery : public gallery::AppWindow {
public:
    explicit SessionGallery(Script first, Script later = Script::Hang)
        : AppWindow([](AppController::Options& options) {
              options.syncDebounceMs = 3600 * 1000;
              options.autoSyncIntervalMs = 3600 * 1000;
          }),
          _first(first), _later(later) {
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
    }

    void open(bool alwaysConnected) {
        Host host;
        host.id = QStringLiteral("host-web-01");
        host.label = QStringLiteral("web-01 · production");
        host.address = QStringLiteral("web-01.example.com");
        host.username = QStringLiteral("deploy");
        host.port = 22;
        host.identityId = kIdentity;
        host.alwaysConnected = alwaysConnected;
        TerminalScreen::Options options;
        options.createTimer = [] {
            return std::make_unique<StillTimer>();
        };
        options.createSession = [this] {
            const Script script = _sessions++ == 0 ? _first : _later;
            return std::make_unique<ScriptedSession>(script, colourfulShell());
        };
        stack->push(new TerminalScreen(*scope, host, std::move(options)));
    }

private:
    Script _first;
    Script _later;
    int _sessions = 0;
};

SessionGallery* page(Script script, bool alwaysConnected) {
    auto* w = new SessionGallery(script);
    w->open(alwaysConnected);
    return w;
}

} // namespace

VELMOR_GALLERY_PAGE(session_connecting, 1100, 720) {
    return page(Script::Hang, false);
}

VELMOR_GALLERY_PAGE(session_connected, 1100, 720) {
    return page(Script::Shell, true);
}

VELMOR_GALLERY_PAGE(session_reconnecting, 1100, 720) {
    return page(Script::ShellThenDrop, true);
}

VELMOR_GALLERY_PAGE(session_error, 1100, 720) {
    return page(Script::WrongPassword, true);
}

VELMOR_GALLERY_PAGE(session_narrow, 560, 720) {
    return page(Script::Shell, true);
}
