#pragma once
// Stand-ins for an SSH session and the terminal screen's reconnect timer, so gallery
// pages show each session state without a server.

#include "ssh/ssh_session.h"
#include "ui/screens/terminal_screen.h"

#include <QTimer>
#include <chrono>
#include <functional>

namespace velmor::gallery {

// What a scripted session does once connect() is called.
enum class Script { Hang, Shell, ShellThenDrop, WrongPassword };

// A session that takes input and closes without doing anything: pages script only
// what connect() shows.
class StillSession : public SshSession {
public:
    void write(const QByteArray&) override {}
    void resize(int, int) override {}
    QCoro::Task<void> close() override { co_return; }
    void setManualAcknowledge(bool) override {}
    void acknowledge(qint64) override {}
};

class ScriptedSession final : public StillSession {
public:
    ScriptedSession(Script script, QByteArray output) : _script(script), _output(std::move(output)) {}

    QCoro::Task<void> connect(SshBackendConfig) override {
        switch (_script) {
        case Script::Hang:
            break;
        case Script::WrongPassword:
            emit events(QStringLiteral("error:Authentication failed. Check your username, password or key."));
            break;
        case Script::Shell:
        case Script::ShellThenDrop:
            emit events(QStringLiteral("connected"));
            emit output(_output);
            if (_script == Script::ShellThenDrop)
                QTimer::singleShot(20, this, [this] { emit events(QStringLiteral("closed")); });
            break;
        }
        co_return;
    }

private:
    Script _script;
    QByteArray _output;
};

// A timer that never fires: the countdown stays where it starts.
class StillTimer final : public ui::TerminalScreen::Timer {
public:
    void start(std::chrono::milliseconds, bool, std::function<void()>) override {}
};

} // namespace velmor::gallery
