#pragma once
// Hybrid logical clock values and the per-device clock that issues them.
//
// An Hlc is wall-clock milliseconds, a counter that orders changes within one
// millisecond, and the id of the device that made the change. Values travel and are
// stored as fixed-width text ("1700000000123-00007-node": millis padded to 13
// digits, counter to 5, then the node id), and the greater text wins a merge, so the
// text form is the contract and comparison is the code-unit order of the texts.
//
// HlcClock is owned by the unlocked session and used on the UI thread only; it reads
// the time from an injected Clock, which must outlive it. Values it issues never go
// backwards, whatever the wall clock does.

#include "common/clock.h"

#include <QString>
#include <optional>

namespace velmor {

struct Hlc {
    qint64 millis = 0;  // ms since the Unix epoch
    qint64 counter = 0; // 0 or more; tick keeps it within 0..99999
    QString node;       // id of the device that issued the value

    // millis left-padded with "0" to 13 digits, "-", counter padded to 5 digits, "-",
    // node. Longer numbers are written in full.
    QString encode() const;

    // Splits at every "-": fewer than three parts, a first or second part that is not
    // an integer (optional sign, decimal digits, leading zeros allowed) or an empty
    // node (the remaining parts joined with "-") give none.
    static std::optional<Hlc> tryParse(const QString& text);

    // Negative, zero or positive: the code-unit order of the two text forms.
    int compareTo(const Hlc& other) const;

    bool operator==(const Hlc&) const = default;
};

class HlcClock {
public:
    // last: the value issued or adopted most recently, if any (persisted as lastHlc).
    HlcClock(QString nodeId, std::optional<Hlc> last, const Clock& clock = SystemClock::instance());

    // The value for a local change, remembered as last: (now, 0) when the wall clock
    // has passed last; otherwise last's millis with the counter plus one, or
    // (last.millis + 1, 0) when the counter would pass 99999.
    Hlc tick();

    // Moves past a value seen from another device: millis becomes the largest of now,
    // remote and last, and the counter follows the one(s) that reached it, plus one
    // (0 when the wall clock is ahead of both). The remote node is not kept.
    void observe(const Hlc& remote);

    const std::optional<Hlc>& last() const { return _last; }
    const QString& nodeId() const { return _nodeId; }

private:
    QString _nodeId;
    std::optional<Hlc> _last;
    const Clock& _clock;
};

} // namespace velmor
