#pragma once
// Time limits for one QNetworkReply, each a limit on a phase of the exchange:
//   connecting  until the request has gone out on a connection;
//   sending     between steps of the request body going out;
//   receiving   the longest wait without any data once the request is out.
// A limit of zero (or less) sets none for its phase. When a limit runs out the reply
// is aborted and timedOut(), phase() and reason() say which limit it was.
//
// The abort is queued: aborting finishes the reply, which resumes the coroutine
// waiting for it, and that must not happen inside the timer's own emission (the
// coroutine may destroy this object). Lives on the reply's thread, owned by the
// caller; must not outlive the reply.

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace velmor {

class ReplyLimits : public QObject {
public:
    enum class Phase { Connecting, Sending, Receiving };

    struct Limits {
        std::chrono::milliseconds connect{0};
        std::chrono::milliseconds send{0};
        std::chrono::milliseconds receive{0};
    };

    ReplyLimits(QNetworkReply* reply, Limits limits);

    // True once a limit has aborted the reply.
    bool timedOut() const { return _timedOut; }
    // The phase the exchange was in when it ended (or is in now).
    Phase phase() const { return _phase; }
    // "the server could not be reached within 10 seconds", "the request could not be
    // sent within 30 seconds" or "no data arrived for 15 seconds"; empty when no
    // limit ran out.
    QString reason() const;

private:
    void enter(Phase phase);
    std::chrono::milliseconds limitOf(Phase phase) const;

    QNetworkReply* _reply;
    Limits _limits;
    Phase _phase = Phase::Connecting;
    bool _timedOut = false;
    QTimer _timer;
};

} // namespace velmor
