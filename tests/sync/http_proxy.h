#pragma once
// A recording HTTP proxy on a loopback port, in front of velmor-server, that can
// misbehave on purpose: drop an answer after the server has acted on the request, cut
// it off halfway, hold it until the test releases it, or answer 500 itself.
//
//   HttpProxy proxy(server.port());
//   proxy.setPolicy([](const HttpProxy::Request& r) {
//       return r.path == "/v1/sync/push" ? HttpProxy::Action::Fail500 : HttpProxy::Action::Forward;
//   });
//   device.unlock(..., proxy.baseUrl());
//
// Each request is forwarded on a fresh upstream connection with "Connection: close",
// and every answer closes the client's connection, so one connection carries one
// exchange. Runs on the test's thread and its event loop (the client's QNetworkAccess-
// Manager does its socket work on a thread of its own), so the loop must run while a
// request is in flight: await the client's task with awaitTask or waitUntil.
//
// Note: the client's HTTP stack sends a request again, on a new connection, when a
// connection closes before any answer arrives; a dropped answer may therefore be
// retried and recorded twice.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

namespace velmor::test {

class HttpProxy : public QObject {
public:
    enum class Action {
        Forward, // pass the answer on
        Drop,    // the server handles the request; the client gets its connection reset
        Cut,     // the client gets half of the answer, then a reset
        Hold,    // the answer waits until releaseHeld()
        Fail500, // the proxy answers 500 without asking the server
    };

    struct Request {
        QByteArray method;
        QByteArray path;  // without the query
        QByteArray query; // after "?", or empty
        QByteArray body;
    };

    using Policy = std::function<Action(const Request&)>;

    explicit HttpProxy(quint16 upstreamPort);
    ~HttpProxy() override;

    QString baseUrl() const;
    quint16 port() const { return _server.serverPort(); }

    void setPolicy(Policy policy) { _policy = std::move(policy); }
    // Milliseconds to wait before passing each answer on (none when unset): stretches
    // a sync run so that local edits land while its requests are on their way.
    void setLatency(std::function<int()> latency) { _latency = std::move(latency); }
    void setUpstreamPort(quint16 port) { _upstreamPort = port; }

    // Every request seen, in arrival order.
    const QList<Request>& requests() const { return _requests; }
    void clearRequests() { _requests.clear(); }
    // How many requests went to this path.
    int count(const QByteArray& path) const;

    // Answers waiting under Action::Hold.
    int heldCount() const { return int(_held.size()); }
    // Passes every held answer on.
    void releaseHeld();

private:
    struct Held {
        QPointer<QTcpSocket> client;
        QByteArray answer;
    };

    void accept();
    void readFrom(QTcpSocket* client, const std::shared_ptr<QByteArray>& buffer);
    void handle(QTcpSocket* client, Request request, const QByteArray& head);
    void deliver(QTcpSocket* client, Action action, const QByteArray& answer);

    QTcpServer _server;
    quint16 _upstreamPort;
    Policy _policy;
    std::function<int()> _latency;
    QList<Request> _requests;
    QList<Held> _held;
};

} // namespace velmor::test
