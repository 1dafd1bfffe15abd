#pragma once
// The jump hosts on the way to a host, as SshBackendConfig::jumps, and the credentials
// of an identity, shared by every screen that connects (terminal, files) so each goes
// through the same chain and signs in the same way.
//
// The chain is the host's (models/host jumpChain). Each hop signs in with its own
// identity: an agent, a key (with its passphrase) or a password. A hop without a
// usable identity has its password asked for with the detail
// "Jump host “name”: user@host:port", unless the caller kept an earlier answer for it.
// Thread: the UI thread.

#include "models/host.h"
#include "models/identity.h"
#include "ssh/ssh_session.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace velmor {

class AppController;

struct JumpHops {
    QList<SshHop> hops;
    // The chain cannot be used (a missing hop, a loop, too long); nothing was asked.
    std::optional<QString> problem;
    // A prompt was cancelled, or the caller was gone after one (see jumpHops).
    bool stopped = false;
    // The passwords typed in, by the hop's host id, for the caller to keep in memory.
    QHash<QString, QString> asked;
};

// Asks for the password of `user`; `detail` says where. Nothing when cancelled.
using AskHopPassword = std::function<QCoro::Task<std::optional<QString>>(QString user, QString detail)>;

// What `identity` signs in with: the agent's keys, a private key with its passphrase,
// or a password.
SshCredentials credentialsOf(const Identity& identity);
// Whether `credentials` hold nothing to sign in with (no agent, no password, no key),
// so the user is asked for a password.
bool signsInWithNothing(const SshCredentials& credentials);

// The display name of a hop: its label, or its address when it has none.
QString hopName(const Host& hop);

// Builds the hops for `host`. `kept` holds passwords typed before (by host id) and is
// used before asking. After every prompt `alive` is asked whether the caller still
// wants the result; when it does not, nothing more is asked and `stopped` is set (the
// caller's objects may be gone by then: `ask` and `alive` are not called again).
QCoro::Task<JumpHops> jumpHops(Host host, const AppController& controller, QHash<QString, QString> kept,
                               AskHopPassword ask, std::function<bool()> alive);

} // namespace velmor
