#pragma once
// A small HTTP server on a free loopback port whose answers the test scripts, for the
// client's error mapping and response reading. It records every request it receives.
//
//   ScriptedServer server;
//   server.answer([](const httplib::Request&, httplib::Response& res) {
//       res.status = 404;
//       res.set_content("{}", "application/json");
//   });
//   SyncApi api(server.baseUrl());
//
// The server runs on its own thread (cpp-httplib's pool); the handler runs there too,
// so it must only touch what it captures by value or guards itself.

#include <QString>
#include <chrono>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::test {

class ScriptedServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct Recorded {
        std::string method;
        std::string path;
        httplib::Params params;
        httplib::Headers headers;
        std::string body;

        bool hasHeader(const char* name) const { return headers.find(name) != headers.end(); }
        std::string header(const char* name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    ScriptedServer() {
        const auto route = [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(Recorded{req.method, req.path, req.params, req.headers, req.body});
                handler = _handler;
            }
            if (handler)
                handler(req, res);
            else
                res.set_content("{}", "application/json");
        };
        _server.Get(".*", route);
        _server.Post(".*", route);
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~ScriptedServer() {
        _server.stop();
        _thread.join();
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void answer(Handler handler) {
        std::lock_guard lock(_mutex);
        _handler = std::move(handler);
    }

    // Answers every request with this status, content type and body.
    void answerWith(int status, std::string contentType, std::string body) {
        answer([=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, contentType.c_str());
        });
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

    int port() const { return _port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

private:
    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    mutable std::mutex _mutex;
    Handler _handler;
    std::vector<Recorded> _requests;
};

} // namespace velmor::test
