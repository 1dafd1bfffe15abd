#pragma once
// The server's diagnostic log: one line per event on a stream (stderr by default),
// with a UTC timestamp. Shared by every worker thread; each line is written whole.
//
// What goes in is the caller's choice, and the rule for callers is strict: never a
// token, authentication key, request or response body, or query string. Request
// lines carry the method, the path and the status only.

#include <cstdio>
#include <mutex>
#include <string_view>

namespace velmor::server {

class Log {
public:
    explicit Log(std::FILE* stream = stderr, bool requests = false) : _stream(stream), _requests(requests) {}

    void info(std::string_view message);
    void error(std::string_view message);
    // One access-log line, ending with the request's id; dropped unless request
    // logging is on.
    void request(std::string_view remote, std::string_view method, std::string_view path, int status,
                 double millis, std::string_view id);
    bool logsRequests() const { return _requests; }

private:
    void write(std::string_view level, std::string_view message);

    std::FILE* _stream;
    bool _requests;
    std::mutex _mutex;
};

} // namespace velmor::server
