#pragma once
// Helpers for driving an SshSession in tests: a recorder of everything it emits and
// event-loop waits with a deadline.

#include "ssh/ssh_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>
#include <ostream>

// Readable failure output for Qt texts.
inline std::ostream& operator<<(std::ostream& os, const QString& text) {
    return os << text.toStdString();
}
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (const QString& text : list)
        *os << '"' << text.toStdString() << "\" ";
    *os << ']';
}

namespace velmor::test {

inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 15000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

inline void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

// Everything a session emitted, in order.
struct SessionRecorder {
    QStringList events;
    QByteArray output;
    qint64 chunks = 0;

    void attach(SshSession* session) {
        QObject::connect(session, &SshSession::events, session,
                         [this](const QString& e) { events.append(e); });
        QObject::connect(session, &SshSession::output, session, [this](const QByteArray& chunk) {
            output.append(chunk);
            ++chunks;
        });
    }
    bool waitForOutput(const QByteArray& needle, int timeoutMs = 15000) {
        return spinUntil([&] { return output.contains(needle); }, timeoutMs);
    }
    bool waitForEvent(const QString& event, int timeoutMs = 15000) {
        return spinUntil([&] { return events.contains(event); }, timeoutMs);
    }
};

} // namespace velmor::test
