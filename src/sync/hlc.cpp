/*
 * Issues hybrid clock values and converts them to and from the text used for comparing. HlcClock
 * keeps the last value: tick moves it on for a local change and observe moves it past a remote
 * one, and both store their result, so the next call builds on it. Parsing accepts numbers far
 * outside the usual range, which is why additions go through plusOne and stop at the largest
 * qint64.
 */
#include "sync/hlc.h"

#include <algorithm>
#include <limits>

namespace velmor {

namespace {

constexpr qint64 MaxTickCounter = 99999;

// Values read from other devices may be anything a text can hold; the clock saturates
// instead of overflowing.
qint64 plusOne(qint64 v) {
    return v == std::numeric_limits<qint64>::max() ? v : v + 1;
}

QString padded(qint64 value, int width) {
    return QString::number(value).rightJustified(width, u'0');
}

std::optional<qint64> parseInteger(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate negatively so that the minimum value parses too.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests for overflow before multiplying. With value -922337203685477580, digit 8 passes
        // and reaches exactly the minimum, while digit 9 moves the limit to -922337203685477579
        // and the text is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

} // namespace

QString Hlc::encode() const {
    return padded(millis, 13) + QLatin1Char('-') + padded(counter, 5) + QLatin1Char('-') + node;
}

std::optional<Hlc> Hlc::tryParse(const QString& text) {
    const QStringList parts = text.split(u'-');
    if (parts.size() < 3)
        return std::nullopt;
    const auto millis = parseInteger(parts[0]);
    const auto counter = parseInteger(parts[1]);
    if (!millis || !counter)
        return std::nullopt;
    QString node = parts.mid(2).join(u'-');
    if (node.isEmpty())
        return std::nullopt;
    return Hlc{*millis, *counter, std::move(node)};
}

int Hlc::compareTo(const Hlc& other) const {
    const int c = QString::compare(encode(), other.encode(), Qt::CaseSensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

HlcClock::HlcClock(QString nodeId, std::optional<Hlc> last, const Clock& clock)
    : _nodeId(std::move(nodeId)), _last(std::move(last)), _clock(clock) {}

Hlc HlcClock::tick() {
    const qint64 now = _clock.nowMillis();
    const qint64 lastMillis = _last ? _last->millis : 0;
    const qint64 lastCounter = _last ? _last->counter : 0;
    Hlc next{now, 0, _nodeId};
    // With last (1000, 7) and a wall clock of 990, the result is (1000, 8). With last (1000,
    // 99999) it is (1001, 0).
    if (lastMillis >= now) {
        const qint64 counter = plusOne(lastCounter);
        if (counter > MaxTickCounter)
            next.millis = plusOne(lastMillis);
        else
            next = Hlc{lastMillis, counter, _nodeId};
    }
    _last = next;
    return next;
}

void HlcClock::observe(const Hlc& remote) {
    const qint64 now = _clock.nowMillis();
    const qint64 lastMillis = _last ? _last->millis : 0;
    const qint64 lastCounter = _last ? _last->counter : 0;
    const qint64 m = std::max({now, remote.millis, lastMillis});
    qint64 counter = 0;
    // The tie must be tested first so that the larger counter wins: last (700, 3) and remote (700,
    // 9) give 10. No cap applies here; a counter past 99999 makes the next tick move to a new
    // millisecond if the wall clock has not passed it.
    if (m == lastMillis && m == remote.millis)
        counter = plusOne(std::max(lastCounter, remote.counter));
    else if (m == lastMillis)
        counter = plusOne(lastCounter);
    else if (m == remote.millis)
        counter = plusOne(remote.counter);
    _last = Hlc{m, counter, _nodeId};
}

} // namespace velmor
