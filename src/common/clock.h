#pragma once
// Wall-clock time behind a small interface, so tests can set the time that clocks,
// timestamps and relative-time texts see.

#include <QDateTime>
#include <QtGlobal>

namespace velmor {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual qint64 nowMillis() const = 0;
    // The current local date and time.
    virtual QDateTime nowLocal() const = 0;
};

// The system's clock. One shared instance; it holds no state.
class SystemClock final : public Clock {
public:
    qint64 nowMillis() const override;
    QDateTime nowLocal() const override;
    static const SystemClock& instance();
};

// A clock that stays where a test puts it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 millis = 1700000000000) : _millis(millis) {}
    qint64 nowMillis() const override { return _millis; }
    QDateTime nowLocal() const override { return QDateTime::fromMSecsSinceEpoch(_millis); }
    void set(qint64 millis) { _millis = millis; }
    void advance(qint64 millis) { _millis += millis; }

private:
    qint64 _millis;
};

} // namespace velmor
