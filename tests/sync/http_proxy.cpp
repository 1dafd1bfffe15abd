/*
 * Accepts client connections on a loopback port, collects one whole request from each, and relays
 * it to the upstream server over a socket of its own. Control runs from accept through readFrom to
 * handle, which asks the policy what to do, and ends in deliver, which writes or breaks off the
 * answer. Sockets can vanish while an answer is on its way, so later steps reach the client
 * through a QPointer and check it first.
 */
#include "http_proxy.h"

#include <QHostAddress>

namespace velmor::test {

namespace {

const QByteArray kHeadEnd = QByteArrayLiteral("\r\n\r\n");

QByteArray failAnswer() {
    const QByteArray body = R"({"error":"server_error"})";
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

HttpProxy::HttpProxy(quint16 upstreamPort) : _upstreamPort(upstreamPort) {
    // Port 0 lets the system pick a free port, which baseUrl then reports.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, &HttpProxy::accept);
}

HttpProxy::~HttpProxy() {
    _server.close();
    for (const Held& held : _held)
        if (held.client)
            held.client->abort();
}

QString HttpProxy::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

int HttpProxy::count(const QByteArray& path) const {
    int n = 0;
    for (const Request& r : _requests)
        n += r.path == path ? 1 : 0;
    return n;
}

void HttpProxy::releaseHeld() {
    // The list is emptied before anything is delivered, so signals raised by a delivery cannot
    // change the list being walked.
    const QList<Held> held = std::exchange(_held, {});
    for (const Held& h : held)
        if (h.client)
            deliver(h.client, Action::Forward, h.answer);
}

void HttpProxy::accept() {
    // One newConnection signal may stand for several waiting clients, hence the loop. The server
    // owns the sockets it hands out until setParent moves them to the proxy.
    while (QTcpSocket* client = _server.nextPendingConnection()) {
        client->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, this, [this, client, buffer] { readFrom(client, buffer); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

// Runs for each piece of data that arrives and parses the collected bytes from the start again,
// until the head and the whole body are there. A request without Content-Length counts as having
// no body.
void HttpProxy::readFrom(QTcpSocket* client, const std::shared_ptr<QByteArray>& buffer) {
    buffer->append(client->readAll());
    const qsizetype headEnd = buffer->indexOf(kHeadEnd);
    if (headEnd < 0)
        return;
    const QByteArray head = buffer->left(headEnd);
    const QList<QByteArray> lines = head.split('\n');
    qsizetype contentLength = 0;
    QByteArray upstreamHead = lines.value(0).trimmed() + "\r\n";
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        if (name == "content-length")
            contentLength = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        // These headers describe the client's own connection. They are replaced by a single
        // Connection: close, because the upstream server closing its side is what marks the end of
        // the answer in handle.
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection")
            continue;
        upstreamHead += line + "\r\n";
    }
    upstreamHead += "Connection: close\r\n\r\n";
    const qsizetype bodyStart = headEnd + kHeadEnd.size();
    // With a head of 200 bytes, the 4 bytes of the blank line and a Content-Length of 50, parsing
    // waits until 254 bytes are there.
    if (buffer->size() < bodyStart + contentLength)
        return;

    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray target = requestLine.value(1);
    Request request;
    request.method = requestLine.value(0);
    request.path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    request.query = target.indexOf('?') < 0 ? QByteArray() : target.mid(target.indexOf('?') + 1);
    request.body = buffer->mid(bodyStart, contentLength);
    buffer->clear();
    // One exchange per connection: nothing more is read from this client.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    handle(client, std::move(request), upstreamHead);
}

void HttpProxy::handle(QTcpSocket* client, Request request, const QByteArray& head) {
    // Recorded before the policy runs, so requests answered with Fail500 are counted too.
    _requests.append(request);
    const Action action = _policy ? _policy(request) : Action::Forward;
    if (action == Action::Fail500) {
        deliver(client, Action::Forward, failAnswer());
        return;
    }
    QPointer<QTcpSocket> clientRef(client);
    auto* upstream = new QTcpSocket(this);
    auto answer = std::make_shared<QByteArray>();
    const QByteArray outgoing = head + request.body;
    connect(upstream, &QTcpSocket::connected, upstream, [upstream, outgoing] { upstream->write(outgoing); });
    connect(upstream, &QTcpSocket::readyRead, upstream,
            [upstream, answer] { answer->append(upstream->readAll()); });
    // The answer is not parsed: it is complete when the upstream connection closes. Bytes not yet
    // read are fetched first, or the tail would be lost.
    connect(upstream, &QTcpSocket::disconnected, this, [this, upstream, answer, clientRef, action] {
        answer->append(upstream->readAll());
        upstream->deleteLater();
        if (!clientRef)
            return;
        if (answer->isEmpty()) {
            clientRef->abort();
            return;
        }
        // Held answers skip the latency, now and on release.
        if (action == Action::Hold) {
            _held.append(Held{clientRef, *answer});
            return;
        }
        const int delay = _latency ? _latency() : 0;
        if (delay <= 0) {
            deliver(clientRef, action, *answer);
            return;
        }
        // With this as context the timer dies with the proxy. The client may leave during the
        // delay, so it is checked again.
        QTimer::singleShot(delay, this, [this, clientRef, action, answer] {
            if (clientRef)
                deliver(clientRef, action, *answer);
        });
    });
    // A refused connection emits no disconnected signal, so the client has to be dropped here or
    // it would wait until its own timeout.
    connect(upstream, &QTcpSocket::errorOccurred, this,
            [upstream, clientRef](QAbstractSocket::SocketError error) {
                // The server closing after its answer is the normal end, handled above.
                if (error == QAbstractSocket::RemoteHostClosedError)
                    return;
                upstream->deleteLater();
                if (clientRef)
                    clientRef->abort();
            });
    upstream->connectToHost(QHostAddress::LocalHost, _upstreamPort);
}

void HttpProxy::deliver(QTcpSocket* client, Action action, const QByteArray& answer) {
    switch (action) {
    case Action::Drop:
        client->abort();
        return;
    case Action::Cut:
        client->write(answer.left(answer.size() / 2));
        // Pushes the half answer out to the system, since abort discards whatever Qt still
        // buffers.
        client->flush();
        client->abort();
        return;
    default:
        client->write(answer);
        // Unlike abort, this closes only after the pending bytes have been written.
        client->disconnectFromHost();
        return;
    }
}

} // namespace velmor::test
