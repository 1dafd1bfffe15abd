#pragma once
// velmor-server for client tests: the built server binary on a free loopback port
// with a temporary SQLite database, or a database it is given (several fixtures on one
// PostgreSQL database make several processes of one service), and, when asked, a
// releases folder and extra flags such as a short token idle timeout.
//
//   ServerFixture server;
//   VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason());
//   SyncApi api(server.baseUrl());   // "http://127.0.0.1:<port>"
//   ...
//   server.restart();                // same port, same database
//
// The database lives in the fixture's temporary folder and survives restarts; the
// server is stopped by its process id (SIGTERM, waiting for requests in progress)
// when the fixture is destroyed. Not thread-safe; use it from the test's thread.
// Works without an event loop (it uses blocking waits). With VELMOR_PEER_BROKER set,
// the server runs in velmor-peer-broker instead (see peer_broker_link.h); on Windows
// that is the only way.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class QProcess;

namespace velmor::test {

class PeerBrokerLink;

class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // Serve `folder` at /v1/updates/latest and /downloads/<file>; takes effect on
    // (re)start.
    void setReleasesDir(const QString& folder) { _releasesDir = folder; }
    // More flags, e.g. {"--token-idle-timeout", "2s"}; take effect on (re)start.
    void setExtraArgs(const QStringList& args) { _extraArgs = args; }
    // A database location (a postgresql:// URL) in place of the fixture's own SQLite
    // file; takes effect on (re)start.
    void setDatabase(const QString& location) { _database = location; }

    // Starts the server and waits until it listens (up to 15 s). False when the
    // binary is missing or does not come up; unavailableReason() says why.
    bool start();
    // Stops gracefully (SIGTERM, up to 10 s, then SIGKILL). Safe when not running.
    void stop();
    // Ends the process at once, as a crash would (SIGKILL): requests in progress get
    // no answer. Safe when not running.
    void kill();
    // Stops and starts again on the same port with the same database.
    bool restart();
    bool running() const;

    QString baseUrl() const;
    quint16 port() const { return _port; }
    // The SQLite file, or the location given to setDatabase().
    QString databasePath() const;
    QString unavailableReason() const { return _reason; }
    // The server's standard error (start-up line, errors), for failure messages.
    QString log() const;

    // Runs the server program's command-line tool, e.g. {"admin", "revoke-device", ...},
    // and waits for it (up to 60 s); true when it exits with 0. Paths among `args` are
    // given as toolPath() names them. `output` gets its standard output and error.
    // Brokered like the server itself, so Windows tests can run it too.
    bool runTool(const QStringList& args, QString* output = nullptr) const;
    // A local path as the tool sees it.
    static QString toolPath(const QString& path);

    // Path of the built velmor-server binary (empty when the server is not built), or
    // the one named by the environment variable VELMOR_SERVER_BINARY. A Windows build
    // has no server binary of its own: there it is a name saying the server is brokered.
    static QString serverBinary();

private:
    bool launch(quint16 port);

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QString _releasesDir;
    QStringList _extraArgs;
    QString _database;
    quint16 _port = 0;
    QString _reason;
    // Set when the server runs in the peer broker; every operation then goes there.
    std::unique_ptr<PeerBrokerLink> _broker;
};

} // namespace velmor::test
