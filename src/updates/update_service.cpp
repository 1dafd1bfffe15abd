/*
 * Asks the server for its release document and picks out the entry of one platform. check() is a
 * coroutine: it sends the request, suspends until the reply ends, then sorts the outcome in a
 * fixed order, status and transfer first and the body last. An empty result means "no update",
 * while failures leave as exceptions. While a reply is awaited, _inFlight points to it, which is
 * how abort() reaches a request started by check().
 */
#include "updates/update_service.h"

#include "common/errors.h"
#include "sync/sync_api.h"
#include "sync/reply_limits.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <qcoronetworkreply.h>

namespace velmor {

UpdateService::UpdateService(const QString& serverUrl) : UpdateService(serverUrl, Options{}) {}

UpdateService::UpdateService(const QString& serverUrl, Options options)
    : _baseUrl(SyncApi::normalizeBaseUrl(serverUrl)), _options(options),
      _network(std::make_unique<QNetworkAccessManager>()) {}

UpdateService::~UpdateService() = default;

void UpdateService::abort() {
    // Null before the first check and again once a reply has finished, so calling this with
    // nothing running does nothing.
    if (_inFlight)
        _inFlight->abort();
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check(QString platform) {
    QNetworkRequest request(QUrl(_baseUrl + QStringLiteral("/v1/updates/latest")));
    request.setRawHeader("Accept", "application/json");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);

    std::unique_ptr<QNetworkReply> reply(_network->get(request));
    _inFlight = reply.get();
    // Declared after the reply it watches, so it is destroyed first and never outlives the raw
    // pointer it was given.
    ReplyLimits limits(reply.get(), {.connect = std::chrono::milliseconds(_options.connectTimeoutMs),
                                     .receive = std::chrono::milliseconds(_options.receiveTimeoutMs)});
    co_await qCoro(reply.get()).waitForFinished();
    _inFlight = nullptr;

    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::optional<int> status =
        statusValue.isValid() ? std::optional<int>(statusValue.toInt()) : std::nullopt;
    // Tested before reply->error(), because Qt reports a 404 as a network error too and "no
    // update" would otherwise become an exception.
    if (status == 404)
        co_return std::nullopt;
    // A request that ran out of time may have no status either, so this comes before the
    // missing-status test and lets the message give the limit's own reason.
    if (limits.timedOut())
        throw ApiException(QStringLiteral("Update check failed: ") + limits.reason(), std::nullopt);
    if (!status)
        throw ApiException(QStringLiteral("Update check failed: ") + reply->errorString(), std::nullopt);
    if (*status < 200 || *status > 299)
        throw ApiException(
            QStringLiteral("Update check failed: the server answered with status %1").arg(*status), status);
    // The status arrives with the headers, so a 200 can still be followed by a broken transfer.
    // Without this test a cut-off body would fail to parse below and pass for "no update".
    if (reply->error() != QNetworkReply::NoError)
        throw ApiException(QStringLiteral("Update check failed: ") + reply->errorString(), status);

    if (!isJsonMediaType(QString::fromLatin1(reply->rawHeader("Content-Type"))))
        co_return std::nullopt;
    Json body;
    try {
        body = parseJson(reply->readAll());
    } catch (const FormatError&) {
        co_return std::nullopt;
    }
    if (!body.is_object())
        co_return std::nullopt;
    const auto platforms = body.find("platforms");
    if (platforms == body.end() || !platforms->is_object())
        co_return std::nullopt;
    const auto entry = platforms->find(toStd(platform));
    if (entry == platforms->end() || !entry->is_object())
        co_return std::nullopt;
    // Outside the try above, which covers only the parsing: errors in the entry's own fields reach
    // the caller instead of turning into "no update".
    co_return UpdateInfo::fromJson(Json(*entry));
}

} // namespace velmor
