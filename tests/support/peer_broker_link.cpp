/*
 * Carries fixture operations to the peer broker as single lines of JSON over one TCP connection.
 * The constructor connects and keeps an error as text; request then either reports that error or
 * writes one line and blocks until one line comes back. Trouble on the way becomes an ordinary
 * answer with ok set to false, so callers handle it just like a refusal by the broker. The free
 * functions read and build message fields and translate paths between a Wine process and Linux.
 */
#include "support/peer_broker_link.h"

#include "support/peers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace velmor::test {

namespace {

// A start may try several ports and wait for each; the broker always answers, so this
// only bounds a broker that hangs.
constexpr int answerTimeoutMs = 180000;

} // namespace

PeerBrokerLink::PeerBrokerLink(const QString& address, std::string peer)
    : _address(address), _peer(std::move(peer)), _socket(std::make_unique<QTcpSocket>()) {
    const qsizetype colon = _address.lastIndexOf(QLatin1Char(':'));
    bool portOk = false;
    const quint16 port = colon > 0 ? _address.mid(colon + 1).toUShort(&portOk) : 0;
    if (!portOk || port == 0) {
        _connectError = QStringLiteral("VELMOR_PEER_BROKER is not host:port (%1)").arg(_address);
        return;
    }
    _socket->connectToHost(_address.left(colon), port);
    if (!_socket->waitForConnected(10000))
        _connectError = QStringLiteral("cannot connect to the peer broker at %1: %2")
                            .arg(_address, _socket->errorString());
}

PeerBrokerLink::~PeerBrokerLink() = default;

QString PeerBrokerLink::configuredAddress() {
    return env("VELMOR_PEER_BROKER");
}

nlohmann::json PeerBrokerLink::failure(const QString& what) const {
    return {{"ok", false}, {"running", false}, {"reason", what.toStdString()}};
}

nlohmann::json PeerBrokerLink::request(const char* op, nlohmann::json arguments) {
    if (!_connectError.isEmpty())
        return failure(_connectError);
    if (_socket->state() != QAbstractSocket::ConnectedState)
        return failure(QStringLiteral("the peer broker at %1 closed the connection").arg(_address));
    // Set after the caller's arguments, so these two keys win over arguments of the same name.
    arguments["peer"] = _peer;
    arguments["op"] = op;
    // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so
    // the appended one is the only end mark. Invalid UTF-8 is replaced instead of throwing.
    const std::string line = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    _socket->write(line.data(), static_cast<qint64>(line.size()));
    // One deadline covers both sending and waiting, so the two loops together share the limit.
    const QDeadlineTimer deadline(answerTimeoutMs);
    while (_socket->bytesToWrite() > 0 && !deadline.hasExpired())
        if (!_socket->waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            break;
    // An answer can arrive in pieces, hence the loop. The buffer is checked before the connection
    // state, so a full line received just before the broker closed still counts.
    while (!_socket->canReadLine()) {
        if (deadline.hasExpired() || _socket->state() != QAbstractSocket::ConnectedState ||
            !_socket->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    if (!_socket->canReadLine())
        return failure(QStringLiteral("no answer from the peer broker at %1 to %2: %3")
                           .arg(_address, QString::fromLatin1(op), _socket->errorString()));
    const QByteArray answerLine = _socket->readLine();
    nlohmann::json answer = nlohmann::json::parse(answerLine.constData(), answerLine.constData() + answerLine.size(),
                                                  nullptr, false);
    // With exceptions off, a parse error yields a discarded value, which is not an object and so
    // fails here as well.
    if (!answer.is_object())
        return failure(QStringLiteral("the peer broker at %1 answered %2 with something else than JSON")
                           .arg(_address, QString::fromLatin1(op)));
    return answer;
}

bool takeBrokerAnswer(const nlohmann::json& answer, quint16& port, QString& reason) {
    // An answer without a port, such as one made by failure(), leaves the caller's last known port
    // alone. The reason, in contrast, is always overwritten, with an empty text if none was sent.
    if (const auto it = answer.find("port"); it != answer.end() && it->is_number_unsigned())
        port = it->get<quint16>();
    reason = brokerText(answer, "reason");
    const auto ok = answer.find("ok");
    // Only a JSON true counts as success; a missing ok, or a 1 in its place, does not.
    return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

QString brokerText(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QStringList brokerTexts(const nlohmann::json& message, const char* key) {
    QStringList texts;
    const auto it = message.find(key);
    // Items that are not strings are dropped: ["a", 1, "b"] gives a and b.
    if (it != message.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_string())
                texts << QString::fromStdString(item.get<std::string>());
    return texts;
}

nlohmann::json brokerList(const QStringList& texts) {
    // Starting from an explicit array sends an empty list as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const QString& text : texts)
        list.push_back(text.toStdString());
    return list;
}

QString toBrokerPath(const QString& path) {
#ifdef Q_OS_WIN
    // Present only under Wine; on real Windows there is no Linux broker to name paths for.
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    // Looked up at run time because only Wine exports it; elsewhere the pointer is null and the
    // path is returned as it came.
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!path.isEmpty() && toUnix) {
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        if (char* unixPath = toUnix(native.c_str())) {
            // Copied before the buffer, which Wine allocated on the process heap, is freed. A null
            // result skips this block and returns the path unchanged.
            const QString result = QString::fromUtf8(unixPath);
            ::HeapFree(::GetProcessHeap(), 0, unixPath);
            return result;
        }
    }
#endif
    return path;
}

QString fromBrokerPath(const QString& path) {
#ifdef Q_OS_WIN
    using ToDos = wchar_t*(__cdecl*)(const char*);
    const auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!path.isEmpty() && toDos) {
        const QByteArray unixPath = path.toUtf8();
        if (wchar_t* dosPath = toDos(unixPath.constData())) {
            // Turned back to forward slashes, the form Qt uses for paths, and copied before the
            // buffer is freed.
            const QString result = QDir::fromNativeSeparators(QString::fromWCharArray(dosPath));
            ::HeapFree(::GetProcessHeap(), 0, dosPath);
            return result;
        }
    }
#endif
    return path;
}

} // namespace velmor::test
