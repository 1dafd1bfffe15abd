#pragma once
// A host: one server entry of the vault, in plaintext. Exists only in memory and,
// as JSON, inside a sealed envelope. A value type; change it with copyWith.
//
// Records stay compatible across versions: every key a reader does not know (a
// setting of a newer client) is kept in `otherKeys`, in the order read, and written
// back unchanged after this version's keys, so an edit here never erases it.

#include "common/json.h"

#include <QString>
#include <QList>
#include <QStringList>

#include <optional>

namespace velmor {

// One port forward of a host. Local: listen here on bindAddress:bindPort and open
// targetHost:targetPort as seen from the server. Remote: the server listens on
// bindAddress:bindPort and each connection goes to targetHost:targetPort here.
// Dynamic: a SOCKS proxy (versions 5 and 4a) here on bindAddress:bindPort; the
// target comes from each client's request.
enum class ForwardKind { Local, Remote, Dynamic };

// "local", "remote", "dynamic"; any other text gives none.
std::optional<ForwardKind> parseForwardKind(const QString& text);
QString toString(ForwardKind kind);

struct PortForward {
    ForwardKind kind = ForwardKind::Local;
    QString bindAddress;   // empty: 127.0.0.1 for local and dynamic, the server's default for remote
    qint64 bindPort = 0;   // remote: 0 lets the server choose
    QString targetHost;    // local and remote only
    qint64 targetPort = 0; // local and remote only
    Json otherKeys = Json::object(); // keys of the entry this version does not know

    // Keys kind, bindAddress, bindPort, then targetHost and targetPort (not for
    // dynamic), then otherKeys.
    Json toJson() const;
    // None when the entry is not an object this version can read (an unknown kind, a
    // value of the wrong type); the host then keeps the whole list as it was read.
    static std::optional<PortForward> fromJson(const Json& json);

    // The listen address actually used: bindAddress, or the loopback default.
    QString effectiveBindAddress() const;
    // "L 127.0.0.1:8080 → db:5432", "R 0.0.0.0:9000 → localhost:3000", "D 127.0.0.1:1080".
    QString summary() const;

    bool operator==(const PortForward&) const = default;
};

struct Host {
    QString id;                        // version-4 UUID text; never changes
    QString label;                     // display name; may be empty
    QString address;                   // host name or IP address
    qint64 port = 22;                  // TCP port
    QString username;                  // SSH login name
    std::optional<QString> identityId; // identity used to sign in; none: ask
    QStringList tags;                  // free tags in the user's order
    bool alwaysConnected = false;      // keep the terminal session connected
    qint64 createdAt = 0;              // ms since the Unix epoch, first save
    qint64 updatedAt = 0;              // ms since the Unix epoch, every save

    // Settings added after the first record version; each is written only when it
    // differs from its default, after the keys above.
    QList<PortForward> forwards;       // "forwards"
    std::optional<QString> jumpHostId; // "jumpHostId": the vault host to connect through
    // "jumpHosts": the vault hosts to pass through, in order, when a list was given at
    // once (a ProxyJump list of ~/.ssh/config). The first is reached its own way (through
    // its own jump host, if it has one); each later one, and then this host, through the
    // one before it, whatever jump host that one has for its own connections. The last
    // entry is also written as jumpHostId, which is what a version that does not know the
    // list reads; a list whose last entry is not jumpHostId (an editor that did not know
    // it has changed the jump host since) is not used. See jumpChain().
    QStringList jumpHostIds;
    bool agentForwarding = false;      // "agentForwarding": the server may use the local agent

    // Keys this version does not know, in the order read (see the header comment).
    Json otherKeys = Json::object();

    // Keys in the fixed order id, label, address, port, username, identityId, tags,
    // alwaysConnected, createdAt, updatedAt (every one always written), then the
    // newer settings that are set, then otherKeys.
    Json toJson() const;

    // Reads a record; a value of the wrong type (or a missing id) raises TypeError.
    // Defaults: label/address/username "", port 22, identityId none, tags empty,
    // alwaysConnected false unless the literal true, timestamps 0. A newer setting
    // whose value cannot be read here is kept in otherKeys as it was, not dropped.
    static Host fromJson(const Json& json);

    struct Changes {
        std::optional<bool> alwaysConnected = {};
        std::optional<qint64> createdAt = {};
        std::optional<qint64> updatedAt = {};
    };
    Host copyWith(const Changes& changes) const;

    // "user@address:port"; nothing left out, so an empty user name gives "@...".
    QString endpoint() const;

    // First code point of the trimmed label (or of the address when the label is
    // blank), upper-cased with locale-independent rules; "?" when both are empty.
    QString avatarLetter() const;

    bool operator==(const Host&) const = default;
};

// The longest chain of jump hosts a host may be reached through.
inline constexpr int kMaxJumpHosts = 5;

// The jump hosts on the way to `host`, looked up by id in `hosts`, in the order they
// are passed through (the one `host` names comes last): the hops `host` names (its
// list, or its jump host), preceded by the chain of the first of them, and so on.
// `problem` is the sentence to show when the chain cannot be used: it comes back to a
// host already in it, it is longer than kMaxJumpHosts, or a host in it is no longer in
// `hosts`.
struct JumpChain {
    QList<Host> hops;
    std::optional<QString> problem;
};
JumpChain jumpChain(const Host& host, const QList<Host>& hosts);

// The hosts `host` itself names to pass through, in order: its list while it is in use
// (see Host::jumpHostIds), else its jump host alone, else none.
QStringList namedJumpHosts(const Host& host);

} // namespace velmor
