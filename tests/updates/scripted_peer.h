#pragma once
// A small HTTP peer on a free loopback port whose answers a test scripts with
// cpp-httplib handlers: statuses, redirects, content types and encodings, stalls and
// cut-off bodies that velmor-server never produces. Runs on its own thread; stopped
// and joined on destruction.

#include <QString>
#include <chrono>
#include <httplib.h>
#include <thread>

namespace velmor::test {

class ScriptedPeer {
public:
    ScriptedPeer() = default;
    ~ScriptedPeer() { stop(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    httplib::Server& server() { return _server; }

    // Binds 127.0.0.1 on a free port and starts serving; handlers go in before.
    void start() {
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        if (_thread.joinable()) {
            _server.stop();
            _thread.join();
        }
    }

    int port() const { return _port; }
    QString url(const QString& path = QString()) const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_port) + path;
    }

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
};

} // namespace velmor::test
