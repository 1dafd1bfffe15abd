// velmor-peer-broker: runs the private sshd, velmor-server and ssh-agent instances of test
// fixtures for a test process that cannot run Linux programs itself (a Windows test
// under Wine, which shares this machine's loopback).
//
//   velmor-peer-broker [PORT]     listen on 127.0.0.1:PORT (none or 0: a free port)
//
// Prints "velmor-peer-broker listening on 127.0.0.1:PORT" when ready. Every connection
// is one fixture of the test process: it gets its own SshdFixture, ServerFixture or AgentFixture,
// driven by the requests described in peer_broker_link.h, and everything it started
// is stopped when the connection closes or the broker gets SIGTERM or SIGINT.
// Connections are served in their own threads, so test programs run side by side.

#include "support/agent_fixture.h"
#include "support/peer_broker_link.h"
#include "support/server_fixture.h"
#include "support/sshd_fixture.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <memory>
#include <unistd.h>

namespace velmor::test {
namespace {

using nlohmann::json;

// Set once the broker stops; idle connections notice it within one poll.
std::atomic<bool> stopping{false};
constexpr int pollMs = 200;

// What one connection started; destroying it stops all of it.
struct Session {
    std::unique_ptr<SshdFixture> sshd;
    std::unique_ptr<ServerFixture> server;
    std::unique_ptr<AgentFixture> agent;
};

json sshdRequest(SshdFixture& sshd, const std::string& op, const json& request) {
    if (request.contains("extraConfig"))
        sshd.setExtraConfig(brokerTexts(request, "extraConfig"));
    json answer = json::object();
    bool ok = true;
    if (op == "start")
        ok = sshd.start();
    else if (op == "restart")
        ok = sshd.restart();
    else if (op == "stop")
        sshd.stop();
    else if (op == "stopWithConnections")
        sshd.stopWithConnections();
    else if (op == "running")
        ;
    else if (op == "addAuthorizedKey")
        sshd.addAuthorizedKey(brokerText(request, "line"));
    else if (op == "clearAuthorizedKeys")
        sshd.clearAuthorizedKeys();
    else if (op == "regenerateHostKey")
        ok = sshd.regenerateHostKey();
    else if (op == "hostKeyFingerprint")
        answer["fingerprint"] = sshd.hostKeyFingerprint().toStdString();
    else if (op == "log")
        answer["log"] = sshd.log().toStdString();
    else if (op == "directory")
        answer["directory"] = sshd.directory().toStdString();
    else
        return {{"ok", false}, {"running", sshd.running()}, {"reason", "unknown sshd operation " + op}};
    answer["ok"] = ok;
    answer["running"] = sshd.running();
    answer["port"] = sshd.port();
    answer["reason"] = sshd.unavailableReason().toStdString();
    return answer;
}

json serverRequest(ServerFixture& server, const std::string& op, const json& request) {
    if (request.contains("releasesDir"))
        server.setReleasesDir(brokerText(request, "releasesDir"));
    if (request.contains("extraArgs"))
        server.setExtraArgs(brokerTexts(request, "extraArgs"));
    if (request.contains("database"))
        server.setDatabase(brokerText(request, "database"));
    json answer = json::object();
    bool ok = true;
    if (op == "start")
        ok = server.start();
    else if (op == "restart")
        ok = server.restart();
    else if (op == "stop")
        server.stop();
    else if (op == "kill")
        server.kill();
    else if (op == "running")
        ;
    else if (op == "log")
        answer["log"] = server.log().toStdString();
    else if (op == "databasePath")
        answer["path"] = server.databasePath().toStdString();
    else if (op == "tool") {
        QString output;
        ok = server.runTool(brokerTexts(request, "args"), &output);
        answer["output"] = output.toStdString();
    } else
        return {{"ok", false}, {"running", server.running()}, {"reason", "unknown server operation " + op}};
    answer["ok"] = ok;
    answer["running"] = server.running();
    answer["port"] = server.port();
    answer["reason"] = server.unavailableReason().toStdString();
    return answer;
}

// The agent is reached over loopback TCP (a Windows test cannot open a Unix socket),
// one connection per agent connection, relayed frame by frame to its socket.
json agentRequest(AgentFixture& agent, const std::string& op, const json& request) {
    json answer = json::object();
    bool ok = true;
    if (op == "start") {
        ok = agent.start();
        const quint16 port = ok ? agent.serveTcp() : 0;
        ok = ok && port != 0;
        answer["port"] = port;
        answer["socket"] = agent.address().toStdString();
    } else if (op == "addNewKey") {
        const QString line = agent.addNewKey(brokerText(request, "name"));
        ok = !line.isEmpty();
        answer["line"] = line.toStdString();
    } else {
        return {{"ok", false}, {"running", false}, {"reason", "unknown agent operation " + op}};
    }
    answer["ok"] = ok;
    answer["running"] = ok;
    answer["reason"] = agent.unavailableReason().toStdString();
    return answer;
}

json answerTo(Session& session, const QByteArray& line) {
    const json request = json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
    if (!request.is_object())
        return {{"ok", false}, {"running", false}, {"reason", "not a JSON object"}};
    const std::string peer = brokerText(request, "peer").toStdString();
    const std::string op = brokerText(request, "op").toStdString();
    if (peer == "sshd") {
        if (!session.sshd)
            session.sshd = std::make_unique<SshdFixture>();
        return sshdRequest(*session.sshd, op, request);
    }
    if (peer == "server") {
        if (!session.server)
            session.server = std::make_unique<ServerFixture>();
        return serverRequest(*session.server, op, request);
    }
    if (peer == "agent") {
        if (!session.agent)
            session.agent = std::make_unique<AgentFixture>();
        return agentRequest(*session.agent, op, request);
    }
    return {{"ok", false}, {"running", false}, {"reason", "unknown peer " + peer}};
}

// Serves one connection until it closes or the broker stops, then stops its peers.
void serve(qintptr descriptor) {
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(descriptor))
        return;
    Session session;
    while (!stopping) {
        if (!socket.canReadLine()) {
            if (!socket.waitForReadyRead(pollMs) && socket.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        const std::string answer =
            answerTo(session, socket.readLine()).dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
        socket.write(answer.data(), static_cast<qint64>(answer.size()));
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(pollMs);
    }
    // Peers first: sshd's parent-death signal is tied to this thread.
    session = {};
}

class Broker : public QTcpServer {
public:
    // Waits for every connection's thread, which stops its peers, after `stopping`.
    ~Broker() override {
        close();
        for (auto& thread : _threads)
            thread->wait();
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        _threads.emplace_back(QThread::create(serve, descriptor));
        QThread* thread = _threads.back().get();
        connect(
            thread, &QThread::finished, this,
            [this, thread] {
                thread->wait();
                _threads.remove_if([thread](const auto& t) { return t.get() == thread; });
            },
            Qt::QueuedConnection);
        thread->start();
    }

private:
    std::list<std::unique_ptr<QThread>> _threads;
};

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace
} // namespace velmor::test

int main(int argc, char** argv) {
    using namespace velmor::test;
    // The fixtures in here start their peers themselves.
    qunsetenv("VELMOR_PEER_BROKER");
    QCoreApplication app(argc, argv);

    bool portOk = true;
    const quint16 port = argc > 1 ? QString::fromLocal8Bit(argv[1]).toUShort(&portOk) : 0;
    if (argc > 2 || !portOk) {
        std::fprintf(stderr, "usage: velmor-peer-broker [PORT]\n");
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so that every peer is stopped on the way out.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return 1;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Broker broker;
    if (!broker.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "velmor-peer-broker: cannot listen on 127.0.0.1:%u: %s\n", port,
                     qPrintable(broker.errorString()));
        return 1;
    }
    std::printf("velmor-peer-broker listening on 127.0.0.1:%u\n", broker.serverPort());
    std::fflush(stdout);

    app.exec();
    stopping = true;
    return 0;
}
