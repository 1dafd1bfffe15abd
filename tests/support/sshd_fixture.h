#pragma once
// A private OpenSSH sshd for tests, on a free loopback port, with its own config, host
// key and authorized_keys file in a temporary folder; it offers the "sftp" subsystem
// (internal-sftp). It signs in the local test user
// that scripts/peers.sh creates (VELMOR_TEST_SSH_USER / VELMOR_TEST_SSH_PASSWORD) by
// password or by any key added with addAuthorizedKey.
//
//   SshdFixture sshd;
//   VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason());
//   ... connect to sshd.host():sshd.port() as sshd.user() / sshd.password() ...
//
// The server is stopped (by its process id) when the fixture is destroyed. Not
// thread-safe; use it from the test's thread. With VELMOR_PEER_BROKER set, the server
// runs in velmor-peer-broker instead (see peer_broker_link.h); on Windows that is the
// only way.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace velmor::test {

class PeerBrokerLink;

class SshdFixture {
public:
    SshdFixture();
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    // Starts sshd and waits until it accepts connections. False when sshd, ssh-keygen or
    // the test user is missing or the server does not come up; unavailableReason()
    // then says why (use it with VELMOR_REQUIRE_PEER).
    bool start();
    // Stops the server; connections already open keep their own processes until they
    // end. Safe when not running.
    void stop();
    // Stops the server and ends every connection it accepted (their processes too), as
    // when the server machine goes away. Safe when not running.
    void stopWithConnections();
    // Stops and starts again on the same port, re-reading config and host keys.
    bool restart();
    bool running() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return _port; }
    QString user() const;
    QString password() const;
    QString unavailableReason() const { return _reason; }

    // Appends one public key line to the authorized_keys file (read per connection).
    void addAuthorizedKey(const QString& publicKeyLine);
    void clearAuthorizedKeys();

    // Replaces the host key with a new one (same type); restarts a running server so
    // that new connections present it.
    bool regenerateHostKey();
    // "SHA256:..." of the current host key, as ssh-keygen prints it.
    QString hostKeyFingerprint() const;

    // Extra sshd_config lines (e.g. "Ciphers aes128-ctr"); take effect on (re)start.
    void setExtraConfig(const QStringList& lines) { _extraConfig = lines; }

    // The folder holding config, keys and the server's log (kept for failure output);
    // the broker's folder when the server runs in the broker.
    QString directory() const;
    QString log() const;

private:
    bool writeConfig();
    bool makeHostKey();
    bool launch();

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    QString _reason;
    QStringList _extraConfig;
    // Set when the server runs in the peer broker; every operation then goes there.
    std::unique_ptr<PeerBrokerLink> _broker;
};

} // namespace velmor::test
