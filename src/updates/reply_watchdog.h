#pragma once
// Time limits for one QNetworkReply, with a reason the caller can report: a connect
// limit (until the request has been sent) and a receive limit (the longest wait
// without any data once it has). A limit of 0 means none. When a limit passes the
// reply is aborted and fired() says which one.
//
// Lives on the reply's thread and is owned by the caller; must not outlive the reply.

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

namespace velmor {

class ReplyWatchdog : public QObject {
public:
    ReplyWatchdog(QNetworkReply* reply, int connectMs, int receiveMs);

    // True once a limit has aborted the reply.
    bool fired() const { return !_reason.isEmpty(); }
    // "the server could not be reached within 10 seconds", or "no data arrived for 15
    // seconds"; empty when nothing fired.
    const QString& reason() const { return _reason; }

private:
    void arm(int ms, QString reason);
    void onActivity();

    QNetworkReply* _reply;
    int _receiveMs;
    QTimer _timer;
    QString _pending;
    QString _reason;
};

} // namespace velmor
