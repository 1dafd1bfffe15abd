#include "sync/reply_limits.h"

namespace velmor {

namespace {

QString seconds(std::chrono::milliseconds ms) {
    const auto s = (ms.count() + 999) / 1000;
    return s == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(s);
}

} // namespace

ReplyLimits::ReplyLimits(QNetworkReply* reply, Limits limits) : _reply(reply), _limits(limits) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _timedOut = true;
        QMetaObject::invokeMethod(_reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (sent > 0 && _phase != Phase::Receiving)
            enter(Phase::Sending);
    });
    connect(reply, &QNetworkReply::requestSent, this, [this] { enter(Phase::Receiving); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { enter(Phase::Receiving); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this] { enter(Phase::Receiving); });
    connect(reply, &QNetworkReply::finished, &_timer, &QTimer::stop);
    enter(Phase::Connecting);
}

std::chrono::milliseconds ReplyLimits::limitOf(Phase phase) const {
    switch (phase) {
    case Phase::Connecting:
        return _limits.connect;
    case Phase::Sending:
        return _limits.send;
    case Phase::Receiving:
        return _limits.receive;
    }
    return std::chrono::milliseconds{0};
}

void ReplyLimits::enter(Phase phase) {
    // Aborting emits last progress signals: the phase that ran out stays.
    if (_timedOut || _reply->isFinished())
        return;
    _phase = phase;
    const std::chrono::milliseconds limit = limitOf(phase);
    if (limit.count() > 0)
        _timer.start(limit);
    else
        _timer.stop();
}

QString ReplyLimits::reason() const {
    if (!_timedOut)
        return {};
    const std::chrono::milliseconds limit = limitOf(_phase);
    switch (_phase) {
    case Phase::Connecting:
        return QStringLiteral("the server could not be reached within ") + seconds(limit);
    case Phase::Sending:
        return QStringLiteral("the request could not be sent within ") + seconds(limit);
    case Phase::Receiving:
        return QStringLiteral("no data arrived for ") + seconds(limit);
    }
    return {};
}

} // namespace velmor
