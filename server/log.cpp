#include "server/log.h"

#include <chrono>
#include <ctime>
#include <string>

namespace velmor::server {

namespace {

std::string timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return buffer;
}

// Control characters would let a crafted path forge log lines.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

} // namespace

void Log::info(std::string_view message) {
    write("info", message);
}

void Log::error(std::string_view message) {
    write("error", message);
}

void Log::request(std::string_view remote, std::string_view method, std::string_view path, int status,
                  double millis, std::string_view id) {
    if (!_requests)
        return;
    char tail[48];
    std::snprintf(tail, sizeof tail, " %d %.1fms", status, millis);
    write("request",
          printable(remote) + " " + printable(method) + " " + printable(path) + tail + " id=" + printable(id));
}

void Log::write(std::string_view level, std::string_view message) {
    const std::string line = timestamp() + " " + std::string(level) + " " + printable(message) + "\n";
    std::lock_guard lock(_mutex);
    std::fwrite(line.data(), 1, line.size(), _stream);
    std::fflush(_stream);
}

} // namespace velmor::server
