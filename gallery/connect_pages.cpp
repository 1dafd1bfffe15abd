// Forwards, jump hosts and the SSH config import: the host editor's jump host picker
// and "Port forwarding" section (also with a refused loop and with an imported list of
// hops), a session showing the
// state of its forwards, a second session of the same host whose forwards the first
// serves, the password prompt of a jump host without identity, and the import preview
// with a host the vault already has, or a configuration that could not be read.
#include "../tests/support/controller_access.h"
#include "app_window.h"
#include "controller/app_controller.h"
#include "gallery.h"
#include "scripted_session.h"
#include "session/session.h"
#include "sync/hlc.h"
#include "ui/elements/scroll_column.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/screens/forward_claims.h"
#include "ui/screens/forwards_editor.h"
#include "ui/screens/identities_screen.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/ssh_config_import.h"
#include "ui/screens/terminal_screen.h"

#include <QScrollBar>
#include <QTimer>

using namespace velmor;
using namespace velmor::ui;

namespace {

const QString kIdentity = QStringLiteral("7d1c3a52-9e0b-4f6a-8c2d-1b3e5f7a9c0d");

Host makeHost(const QString& id, const QString& label, const QString& address, const QString& user) {
    Host h;
    h.id = id;
    h.label = label;
    h.address = address;
    h.username = user;
    h.identityId = kIdentity;
    return h;
}

QList<PortForward> sampleForwards() {
    return {
        {ForwardKind::Local, QString(), 15432, QStringLiteral("db-01.internal"), 5432, Json::object()},
        {ForwardKind::Remote, QStringLiteral("localhost"), 9000, QStringLiteral("127.0.0.1"), 3000, Json::object()},
        {ForwardKind::Dynamic, QString(), 1080, QString(), 0, Json::object()},
    };
}

// An unlocked vault with a bastion, a host behind it and one password identity.
class ConnectWindow : public gallery::AppWindow {
public:
    ConnectWindow()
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
        bastion = makeHost(QStringLiteral("host-bastion"), QStringLiteral("bastion"),
                           QStringLiteral("bastion.example.net"), QStringLiteral("ops"));
        database = makeHost(QStringLiteral("host-db"), QStringLiteral("Database primary"),
                            QStringLiteral("db-01.internal"), QStringLiteral("postgres"));
        database.jumpHostId = bastion.id;
        database.forwards = sampleForwards();
        access()
            .session(std::make_unique<Session>(QStringLiteral("https://sync.velmor.app"),
                                               QStringLiteral("ada@example.com"), device,
                                               QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                               std::make_shared<HlcClock>(device, std::nullopt, clock)))
            .identities({password})
            .hosts({bastion, database});
    }

    Host bastion;
    Host database;
};

// Scrolls an editor so that `target` is in view.
void reveal(QWidget* editor, QWidget* target) {
    auto* scroll = editor->findChild<ScrollColumn*>();
    QTimer::singleShot(0, scroll, [scroll, target] { scroll->ensureWidgetVisible(target, 0, 40); });
}

// A connected session whose forwards report the states given.
class ForwardingSession final : public gallery::StillSession {
public:
    QCoro::Task<void> connect(SshBackendConfig) override {
        emit events(QStringLiteral("connected"));
        emit output("\x1b[1;38;5;79mpostgres@db-01\x1b[0m:~$ ");
        SshForwardStatus local;
        local.state = SshForwardStatus::State::Active;
        local.boundPort = 15432;
        local.connections = 3;
        emit forwardStatus(0, local);
        SshForwardStatus remote;
        remote.state = SshForwardStatus::State::Failed;
        remote.message = QStringLiteral("The server refused to listen on localhost:9000: port forwarding is not "
                                        "allowed there, or the port is in use.");
        emit forwardStatus(1, remote);
        SshForwardStatus socks;
        socks.state = SshForwardStatus::State::Active;
        socks.boundPort = 1080;
        emit forwardStatus(2, socks);
        co_return;
    }
};

// A second session of the host: only its remote forward on a port of the server's
// choosing is its own.
class SecondSession final : public gallery::StillSession {
public:
    QCoro::Task<void> connect(SshBackendConfig) override {
        emit events(QStringLiteral("connected"));
        emit output("\x1b[1;38;5;79mpostgres@db-01\x1b[0m:~$ ");
        SshForwardStatus remote;
        remote.state = SshForwardStatus::State::Active;
        remote.boundPort = 40113;
        emit forwardStatus(1, remote);
        co_return;
    }
};

// The window of a page where another session of the host already serves its forwards.
class SharedForwardsWindow final : public ConnectWindow {
public:
    SharedForwardsWindow() {
        for (const PortForward& f : database.forwards)
            first.claim(database.id, f, [] { return false; });
    }
    ForwardClaims::Holder first{ForwardClaims::shared()};
};

} // namespace

VELMOR_GALLERY_PAGE(host_editor_forwarding, 1000, 900) {
    auto* w = new ConnectWindow;
    auto* editor = new HostEditorScreen(*w->scope, w->database);
    w->stack->push(editor);
    reveal(editor, editor->findChild<ForwardsEditor*>());
    return w;
}

VELMOR_GALLERY_PAGE(host_editor_jump_loop, 1000, 900) {
    auto* w = new ConnectWindow;
    // The bastion may not jump through the database, which jumps through it.
    Host bastion = w->bastion;
    bastion.jumpHostId = w->database.id;
    auto* editor = new HostEditorScreen(*w->scope, bastion);
    w->stack->push(editor);
    editor->save();
    reveal(editor, editor->findChild<QWidget*>(QStringLiteral("jumpHostDropDown")));
    return w;
}

VELMOR_GALLERY_PAGE(host_editor_jump_list, 1000, 900) {
    auto* w = new ConnectWindow;
    // Imported from "ProxyJump edge,bastion": the order is the host's own.
    const Host edge = makeHost(QStringLiteral("host-edge"), QStringLiteral("edge"), QStringLiteral("edge.example.net"),
                               QStringLiteral("ops"));
    Host database = w->database;
    database.jumpHostIds = {edge.id, w->bastion.id};
    w->access().hosts({edge, w->bastion, database});
    auto* editor = new HostEditorScreen(*w->scope, database);
    w->stack->push(editor);
    reveal(editor, editor->findChild<QWidget*>(QStringLiteral("jumpHostDropDown")));
    return w;
}

VELMOR_GALLERY_PAGE(session_forwards, 1100, 720) {
    auto* w = new ConnectWindow;
    TerminalScreen::Options options;
    options.createSession = [] {
        return std::make_unique<ForwardingSession>();
    };
    // No jump host here: the picture is about the forwards.
    Host host = w->database;
    host.jumpHostId.reset();
    w->stack->push(new TerminalScreen(*w->scope, host, std::move(options)));
    return w;
}

VELMOR_GALLERY_PAGE(session_forwards_shared, 1100, 720) {
    auto* w = new SharedForwardsWindow;
    TerminalScreen::Options options;
    options.createSession = [] {
        return std::make_unique<SecondSession>();
    };
    Host host = w->database;
    host.jumpHostId.reset();
    host.forwards[1].bindPort = 0;
    w->stack->push(new TerminalScreen(*w->scope, host, std::move(options)));
    return w;
}

VELMOR_GALLERY_PAGE(session_jump_password, 0, 0) {
    // The bastion has no identity: connecting through it asks for its password, and the
    // prompt names the jump host. The prompt is a dialog of its own: it is pictured alone.
    ConnectWindow window;
    window.resize(1100, 720);
    Host bastion = window.bastion;
    bastion.identityId.reset();
    window.access().hosts({bastion, window.database});
    TerminalScreen::Options options;
    options.createSession = [] {
        return std::make_unique<ForwardingSession>();
    };
    window.stack->push(new TerminalScreen(*window.scope, window.database, std::move(options)));
    window.show();
    gallery::settle(300);
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("passwordPrompt")))
        gallery::save(dialog, QStringLiteral("session_jump_password"));
    return nullptr;
}

VELMOR_GALLERY_PAGE(ssh_config_import, 0, 0) {
    ConnectWindow window;
    window.resize(1000, 760);
    ConnectWindow* w = &window;
    SshConfigImport read;
    SshConfigHost db;
    db.alias = QStringLiteral("db-primary");
    db.hostName = QStringLiteral("db-01.internal");
    db.user = QStringLiteral("postgres");
    db.proxyJump = QStringLiteral("bastion");
    db.forwards = {sampleForwards().first()};
    db.identityFiles = {QStringLiteral("/home/ada/.ssh/id_db")};
    SshConfigHost lab;
    lab.alias = QStringLiteral("lab");
    lab.hostName = QStringLiteral("192.0.2.10");
    lab.user = QStringLiteral("ada");
    lab.port = 2222;
    lab.forwards = {sampleForwards().last()};
    SshConfigHost bastion;
    bastion.alias = QStringLiteral("bastion");
    bastion.hostName = QStringLiteral("bastion.example.net");
    bastion.user = QStringLiteral("ops");
    bastion.identityFiles = {QStringLiteral("/home/ada/.ssh/id_ed25519")};
    // A chain through a host that is neither in the file nor in the vault: its row says so.
    SshConfigHost runner;
    runner.alias = QStringLiteral("ci-runner");
    runner.hostName = QStringLiteral("10.4.0.7");
    runner.user = QStringLiteral("ci");
    runner.proxyJump = QStringLiteral("bastion,build-gw");
    read.hosts = {bastion, db, lab, runner};
    read.notes = {QStringLiteral("config, line 20: Match blocks are not imported.")};
    // The bastion is in the vault already: it shows marked and unticked.
    auto* dialog = new SshConfigImportDialog(*w->scope, read, w);
    dialog->show();
    gallery::settle(200);
    gallery::save(dialog, QStringLiteral("ssh_config_import"));
    delete dialog;
    return nullptr;
}

VELMOR_GALLERY_PAGE(ssh_config_import_unreadable, 0, 0) {
    ConnectWindow window;
    window.resize(1000, 760);
    SshConfigImport read;
    read.error = QStringLiteral("/home/ada/.ssh/conf.d/17.conf: Include goes deeper than 16 files.");
    auto* dialog = new SshConfigImportDialog(*window.scope, read, &window);
    dialog->show();
    gallery::settle(200);
    gallery::save(dialog, QStringLiteral("ssh_config_import_unreadable"));
    delete dialog;
    return nullptr;
}

VELMOR_GALLERY_PAGE(identity_editor_agent, 0, 0) {
    ConnectWindow window;
    window.resize(1000, 760);
    Identity agent;
    agent.id = QStringLiteral("id-agent");
    agent.label = QStringLiteral("my agent");
    agent.type = IdentityType::Agent;
    SecureClipboard clipboard;
    auto* dialog = new IdentityEditorDialog(*window.scope, clipboard, agent, &window);
    dialog->show();
    gallery::settle(200);
    gallery::save(dialog, QStringLiteral("identity_editor_agent"));
    delete dialog;
    return nullptr;
}
