#pragma once
// Which terminal session serves each listening forward of a host. Forwards belong to
// the host, not to one session: of the sessions of a host open at once (tabs, splits),
// the first to connect listens on a forward's port; the others leave the port to it
// (their sessions hold the forward back, SshForward::held) and show it as served by
// another session. When the serving session ends, the forward goes to the first session
// still waiting for it, which starts it in its own connection.
//
// A forward is known by its host and its listening end: this machine's address and port
// for local and dynamic forwards, the server's for remote ones. A forward whose port is
// chosen when it starts (port 0) listens in every session and is never claimed.
//
// One registry per process (ports are the machine's); UI thread only.

#include "models/host.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>

namespace velmor::ui {

class ForwardClaims {
public:
    static ForwardClaims& shared();

    // The claims and waits of one connection attempt, for as long as the object lives:
    // it is moved along with the session it belongs to and destroyed (or reset) only
    // once that session's listeners are closed. Then every forward it holds goes to the
    // next session waiting for it.
    class Holder {
    public:
        Holder() = default;
        explicit Holder(ForwardClaims& claims);
        ~Holder();
        Holder(Holder&& other) noexcept;
        Holder& operator=(Holder&& other) noexcept;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        // Whether this attempt serves `forward` of the host: true when no other session
        // serves it (or its port is chosen when it starts). Otherwise this attempt waits
        // for it: when the serving session ends, `offered` is called and says whether it
        // takes the forward over (false: it goes to the next session waiting, or free).
        bool claim(const QString& hostId, const PortForward& forward, std::function<bool()> offered);
        // Gives everything back now.
        void reset();

    private:
        ForwardClaims* _claims = nullptr;
        quint64 _id = 0;
    };

private:
    struct Waiter {
        quint64 id = 0;
        std::function<bool()> offered;
    };
    struct Entry {
        quint64 owner = 0; // 0: nobody serves it
        QList<Waiter> waiting;
    };

    static QString keyOf(const QString& hostId, const PortForward& forward);
    void releaseAll(quint64 id);

    QHash<QString, Entry> _entries;
    quint64 _nextId = 0;
};

} // namespace velmor::ui
