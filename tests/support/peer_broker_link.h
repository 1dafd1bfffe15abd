#pragma once
// The test side of velmor-peer-broker (peer_broker.cpp). When VELMOR_PEER_BROKER names
// a broker ("127.0.0.1:PORT"), SshdFixture and ServerFixture start nothing themselves:
// each fixture opens one connection and the broker runs its peer for as long as that
// connection stays open. A Windows test process under Wine cannot run or stop Linux
// programs, but it can reach the broker over loopback TCP.
//
// Protocol: one JSON object per line each way, strictly request then answer.
//   request: {"peer": "sshd" | "server" | "agent", "op": "<operation>", ...arguments}
//   answer:  {"ok": bool, "running": bool, "port": n, "reason": "...", ...results}
// Every answer carries the peer's state, so a fixture mirrors its port and reason
// from whatever it last heard.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class QTcpSocket;

namespace velmor::test {

class PeerBrokerLink {
public:
    // Connects to `address` ("host:port"); `peer` is the kind of peer this connection
    // drives. A failed connection is reported by every later request.
    PeerBrokerLink(const QString& address, std::string peer);
    ~PeerBrokerLink();
    PeerBrokerLink(const PeerBrokerLink&) = delete;
    PeerBrokerLink& operator=(const PeerBrokerLink&) = delete;

    // Sends `op` with `arguments` and waits for the answer. When the link is broken
    // the answer is {"ok": false, "running": false, "reason": "..."}.
    nlohmann::json request(const char* op, nlohmann::json arguments = nlohmann::json::object());

    // The broker's address from VELMOR_PEER_BROKER, or empty when peers run locally.
    static QString configuredAddress();

private:
    nlohmann::json failure(const QString& what) const;

    QString _address;
    std::string _peer;
    std::unique_ptr<QTcpSocket> _socket;
    QString _connectError;
};

// Copies the state an answer carries into a fixture's mirror of it; returns "ok".
bool takeBrokerAnswer(const nlohmann::json& answer, quint16& port, QString& reason);
// A text or list of texts in a message; empty when absent or of another type.
QString brokerText(const nlohmann::json& message, const char* key);
QStringList brokerTexts(const nlohmann::json& message, const char* key);
nlohmann::json brokerList(const QStringList& texts);

// A local path as the broker (a Linux process) names it: under Wine a Windows path
// becomes the Unix path of the same file; elsewhere the path is returned unchanged.
QString toBrokerPath(const QString& path);
// The reverse: a Unix path from the broker as this process can open it.
QString fromBrokerPath(const QString& path);

} // namespace velmor::test
