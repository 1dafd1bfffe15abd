/*
 * Runs one single-shot timer that first holds the connect limit and is restarted with the receive
 * limit at each sign of activity on the reply.
 */
#include "updates/reply_watchdog.h"

namespace velmor {

namespace {

QString seconds(int ms) {
    // Rounds up, so 1500 ms reads as 2 seconds and 1 ms as 1 second.
    const int s = (ms + 999) / 1000;
    return s == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(s);
}

} // namespace

ReplyWatchdog::ReplyWatchdog(QNetworkReply* reply, int connectMs, int receiveMs)
    : _reply(reply), _receiveMs(receiveMs) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // Set before abort(), which emits finished at once; handlers of it can then already see
        // fired().
        _reason = _pending;
        _reply->abort();
    });
    connect(reply, &QNetworkReply::requestSent, this, &ReplyWatchdog::onActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyWatchdog::onActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &ReplyWatchdog::onActivity);
    connect(reply, &QNetworkReply::finished, &_timer, &QTimer::stop);
    if (connectMs > 0)
        arm(connectMs, QStringLiteral("the server could not be reached within ") + seconds(connectMs));
}

void ReplyWatchdog::arm(int ms, QString reason) {
    _pending = std::move(reason);
    _timer.start(ms);
}

void ReplyWatchdog::onActivity() {
    // abort() can itself cause signals, which must not start the timer again.
    if (fired() || _reply->isFinished())
        return;
    if (_receiveMs > 0)
        arm(_receiveMs, QStringLiteral("no data arrived for ") + seconds(_receiveMs));
    else
        _timer.stop();
}

} // namespace velmor
