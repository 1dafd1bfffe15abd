#pragma once
// Wall-clock time for the server, behind a small interface so tests can move time
// (token idle expiry, attempt windows) without sleeping. Implementations are
// thread-safe: request handlers read the clock from every worker thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmor::server {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t nowMillis() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t nowMillis() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

// A clock that stays where a test puts it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t millis = 1700000000000) : _millis(millis) {}
    std::int64_t nowMillis() const override { return _millis.load(); }
    void set(std::int64_t millis) { _millis.store(millis); }
    void advance(std::int64_t millis) { _millis.fetch_add(millis); }

private:
    std::atomic<std::int64_t> _millis;
};

} // namespace velmor::server
