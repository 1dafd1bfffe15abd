#include "sync/sync_api.h"

#include "sync/reply_limits.h"

#include <QCoroNetworkReply>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace velmor {

bool isJsonMediaType(const QString& contentType) {
    const QString media = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return media == QLatin1String("application/json") || media == QLatin1String("text/json") ||
           (media.endsWith(QLatin1String("+json")) && media.contains(QLatin1Char('/')));
}

namespace {

const QString kUnexpected = QStringLiteral("Unexpected server response");

// Paths and parameter names live outside the coroutines.
const QString kParamsPath = QStringLiteral("/v1/auth/params");
const QString kRegisterPath = QStringLiteral("/v1/auth/register");
const QString kLoginPath = QStringLiteral("/v1/auth/login");
const QString kPullPath = QStringLiteral("/v1/sync/pull");
const QString kPushPath = QStringLiteral("/v1/sync/push");
const QString kEmail = QStringLiteral("email");
const QString kSince = QStringLiteral("since");

// Replies are deleted from the event loop: the coroutine may resume from inside the
// reply's own finished() emission.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Which limit applies to a request at the moment.

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

QString encodeQueryComponent(const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (const char c : utf8) {
        if (isUnreserved(c)) {
            out += QLatin1Char(c);
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0x0F]);
        }
    }
    return out;
}

// The body as the callers see it: the parsed JSON value when the content type is a
// JSON type and the bytes parse; otherwise the text itself.
Json decodeBody(const QByteArray& bytes, const QString& contentType) {
    if (isJsonMediaType(contentType)) {
        Json parsed = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        if (!parsed.is_discarded())
            return parsed;
    }
    return Json(bytes.toStdString());
}

// Failures that mean no connection could be made: refused, unresolvable host, no
// network. Time-outs are told apart by the phase they hit.
bool isConnectError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return true;
    default:
        return false;
    }
}

// Errors below the HTTP layer: whatever status may have arrived, the response did not.
bool isTransportError(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= 1 && code < 200) || error == QNetworkReply::ProtocolUnknownError ||
           error == QNetworkReply::ProtocolFailure;
}

const Json& requiredObject(const Json& object, const char* key) {
    const Json* value = findValue(object, key);
    if (!value)
        throw TypeError(QStringLiteral("\"%1\" is required").arg(QLatin1String(key)));
    if (!value->is_object())
        throw TypeError(QStringLiteral("\"%1\" must be an object").arg(QLatin1String(key)));
    return *value;
}

AuthResponse readAuthResponse(const Json& answer) {
    AuthResponse response;
    response.token = requiredText(answer, "token");
    const Json& user = requiredObject(answer, "user");
    response.userId = requiredText(user, "id");
    requiredText(user, "email"); // must be there; not used
    response.wrappedKey = WrappedKey::fromJson(requiredObject(answer, "wrappedKey"));
    return response;
}

} // namespace

Json DeviceInfo::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["name"] = toStd(name);
    j["platform"] = toStd(platform);
    return j;
}

// Bodies, queries and answers are built and read outside the coroutines: GCC 12 cannot
// keep an initializer list's backing array in a coroutine frame.
namespace {

Json registerBody(const QString& email, const QString& authKey, const KdfParams& kdf,
                  const WrappedKey& wrappedKey, const DeviceInfo& device) {
    Json body = Json::object();
    body["email"] = toStd(email);
    body["authKey"] = toStd(authKey);
    body["kdf"] = kdf.toJson();
    body["wrappedKey"] = wrappedKey.toJson();
    body["device"] = device.toJson();
    return body;
}

Json loginBody(const QString& email, const QString& authKey, const DeviceInfo& device) {
    Json body = Json::object();
    body["email"] = toStd(email);
    body["authKey"] = toStd(authKey);
    body["device"] = device.toJson();
    return body;
}

Json pushBody(const QList<StoredItem>& items) {
    Json list = Json::array();
    for (const StoredItem& item : items)
        list.push_back(SyncApi::itemToWire(item));
    Json body = Json::object();
    body["items"] = std::move(list);
    return body;
}

SyncApi::Query oneParameter(const QString& name, const QString& value) {
    SyncApi::Query query;
    query.append(qMakePair(name, value));
    return query;
}

KdfParams readParams(const Json& answer) {
    return KdfParams::fromJson(requiredObject(answer, "kdf"));
}

PullPage readPullPage(const Json& answer, qint64 since) {
    PullPage page;
    if (const Json* items = findValue(answer, "items")) {
        if (!items->is_array())
            throw TypeError("\"items\" must be an array");
        page.items.reserve(qsizetype(items->size()));
        for (const Json& item : *items)
            page.items.append(SyncApi::itemFromWire(item));
    }
    page.cursor = optionalInteger(answer, "cursor").value_or(since);
    page.hasMore = isTrue(answer, "hasMore");
    return page;
}

PushResult readPushResult(const Json& answer) {
    PushResult result;
    result.applied = optionalInteger(answer, "applied").value_or(0);
    // Read so that a mistyped value fails the call; not used.
    optionalInteger(answer, "ignored");
    optionalInteger(answer, "cursor");
    return result;
}

} // namespace

SyncApi::SyncApi(const QString& baseUrl, Timeouts timeouts)
    : _baseUrl(normalizeBaseUrl(baseUrl)), _timeouts(timeouts) {
    const QUrl url(_baseUrl, QUrl::StrictMode);
    // Messages name the entry as typed: normalising "https://" leaves "https:".
    const QString entered = baseUrl.trimmed().isEmpty() ? _baseUrl : baseUrl.trimmed();
    if (!url.isValid())
        throw ArgumentError(QStringLiteral("The server URL \"%1\" is not valid.").arg(entered));
    if (url.host().isEmpty())
        throw ArgumentError(QStringLiteral("The server URL \"%1\" has no host name.").arg(entered));
    _http = std::make_unique<QNetworkAccessManager>();
}

SyncApi::~SyncApi() = default;

QString SyncApi::normalizeBaseUrl(const QString& text) {
    QString url = text.trimmed();
    if (url.isEmpty())
        return QStringLiteral("http://127.0.0.1:8080");
    if (!url.startsWith(QLatin1String("http://")) && !url.startsWith(QLatin1String("https://")))
        url.prepend(QLatin1String("https://"));
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString SyncApi::requestUrl(const QString& path, const Query& query) const {
    QString url = _baseUrl + path;
    const qsizetype schemeEnd = url.indexOf(QLatin1String(":/"));
    if (schemeEnd >= 0) {
        QString rest = url.mid(schemeEnd + 2);
        while (rest.contains(QLatin1String("//")))
            rest.replace(QLatin1String("//"), QLatin1String("/"));
        url = url.left(schemeEnd + 2) + rest;
    }
    if (!query.isEmpty()) {
        url += url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
        for (qsizetype i = 0; i < query.size(); ++i) {
            if (i > 0)
                url += QLatin1Char('&');
            url += encodeQueryComponent(query[i].first) + QLatin1Char('=') +
                   encodeQueryComponent(query[i].second);
        }
    }
    return url;
}

Json SyncApi::itemToWire(const StoredItem& item) {
    Json j = Json::object();
    j["id"] = toStd(item.id);
    j["type"] = toStd(toString(item.kind));
    j["cipher"] = toStd(item.cipher);
    j["nonce"] = toStd(item.nonce);
    j["mac"] = toStd(item.mac);
    j["hlc"] = toStd(item.hlc);
    j["deleted"] = item.deleted;
    j["updatedAt"] = item.updatedAt;
    return j;
}

StoredItem SyncApi::itemFromWire(const Json& json) {
    if (!json.is_object())
        throw TypeError("A pulled item must be a JSON object");
    StoredItem item;
    item.id = requiredText(json, "id");
    const Json* type = findValue(json, "type");
    item.kind = type && type->is_string() && type->get_ref<const std::string&>() == "identity"
                    ? VaultKind::Identity
                    : VaultKind::Host;
    item.cipher = requiredText(json, "cipher");
    item.nonce = requiredText(json, "nonce");
    item.mac = requiredText(json, "mac");
    item.hlc = requiredText(json, "hlc");
    item.deleted = isTrue(json, "deleted");
    item.updatedAt = optionalInteger(json, "updatedAt").value_or(0);
    item.dirty = false;
    return item;
}

ApiException SyncApi::_toApiException(const Failure& failure) {
    std::optional<std::string> code;
    if (failure.body.is_object()) {
        const auto it = failure.body.find("error");
        if (it != failure.body.end() && it->is_string())
            code = it->get<std::string>();
    }
    static const std::pair<const char*, const char*> byCode[] = {
        {"invalid_credentials", "Incorrect email or master password."},
        {"email_taken", "An account with that email already exists."},
        {"device_revoked", "This device was revoked. Sign in from a new device."},
        {"rate_limited", "Too many attempts. Try again in a minute."},
        {"invalid_request", "The server rejected the request."},
    };
    if (code) {
        for (const auto& [name, message] : byCode)
            if (*code == name)
                return ApiException(QString::fromUtf8(message), failure.status);
    }
    if (failure.status == 401)
        return ApiException(QStringLiteral("Authentication failed."), failure.status);
    if (failure.status == 404)
        return ApiException(QStringLiteral("No account found on this server."), failure.status);
    if (failure.status == 409)
        return ApiException(QStringLiteral("Account already exists."), failure.status);
    if (failure.connectFailure)
        return ApiException(QStringLiteral("Cannot reach the sync server. Check the server URL."),
                            failure.status);
    return ApiException(QStringLiteral("Network error. Check your connection and try again."),
                        failure.status);
}

Json SyncApi::_asMap(const Json& body) {
    if (!body.is_object())
        throw ApiException(kUnexpected, std::nullopt);
    return Json(body);
}

QCoro::Task<Json> SyncApi::_get(QString path, Query query) {
    co_return co_await _send(QByteArray("GET"), std::move(path), std::move(query), std::nullopt);
}

QCoro::Task<Json> SyncApi::_post(QString path, Json body) {
    co_return co_await _send(QByteArray("POST"), std::move(path), {}, std::move(body));
}

void SyncApi::abortAll() {
    // Aborting resumes the waiting coroutine, which removes its entry: work on a copy.
    const auto replies = _inFlight;
    for (const QPointer<QNetworkReply>& reply : replies)
        if (reply)
            reply->abort();
}

QCoro::Task<Json> SyncApi::_send(QByteArray method, QString path, Query query, std::optional<Json> body) {
    QNetworkRequest request(QUrl(requestUrl(path, query)));
    request.setRawHeader("accept", "application/json");
    // Answers uncompressed: vault items are Base64 ciphertext, which compression
    // shrinks by little, while compressing a 500-item page with brotli (which the
    // HTTP stack would otherwise offer) costs the server more than serving it.
    request.setRawHeader("accept-encoding", "identity");
    if (_token)
        request.setRawHeader("authorization", "Bearer " + _token->toUtf8());
    QByteArray payload;
    if (body) {
        payload = dumpCompactBytes(*body);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
    }

    ReplyPtr reply(method == "GET" ? _http->get(request) : _http->post(request, payload));

    // Connecting until the request has gone out, sending while the body goes out,
    // receiving between steps of the answer; a limit that runs out aborts the reply.
    QNetworkReply* r = reply.get();
    ReplyLimits limits(r, {_timeouts.connect, _timeouts.send, _timeouts.receive});

    _inFlight.append(r);
    co_await r;
    _inFlight.removeAll(r);
    const bool timedOut = limits.timedOut();
    const ReplyLimits::Phase phase = limits.phase();

    const QNetworkReply::NetworkError error = r->error();
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        _learnMaxBody(r->rawHeader(MaxBodyHeader));
    if (status.isValid() && !timedOut && !isTransportError(error)) {
        const int code = status.toInt();
        const Json decoded =
            decodeBody(r->readAll(), r->header(QNetworkRequest::ContentTypeHeader).toString());
        if (code >= 200 && code <= 299)
            co_return _asMap(decoded);
        throw _toApiException(Failure{code, decoded, false});
    }
    const bool connectFailure = (timedOut || error == QNetworkReply::TimeoutError)
                                    ? phase == ReplyLimits::Phase::Connecting
                                    : isConnectError(error);
    throw _toApiException(Failure{std::nullopt, Json(), connectFailure});
}

QCoro::Task<KdfParams> SyncApi::fetchParams(QString email) {
    const Json answer = co_await _get(kParamsPath, oneParameter(kEmail, email));
    co_return readParams(answer);
}

QCoro::Task<AuthResponse> SyncApi::registerAccount(QString email, QString authKey, KdfParams kdf,
                                                   WrappedKey wrappedKey, DeviceInfo device) {
    const Json answer = co_await _post(kRegisterPath, registerBody(email, authKey, kdf, wrappedKey, device));
    co_return readAuthResponse(answer);
}

QCoro::Task<AuthResponse> SyncApi::login(QString email, QString authKey, DeviceInfo device) {
    const Json answer = co_await _post(kLoginPath, loginBody(email, authKey, device));
    co_return readAuthResponse(answer);
}

QCoro::Task<PullPage> SyncApi::pull(qint64 since) {
    const Json answer = co_await _get(kPullPath, oneParameter(kSince, QString::number(since)));
    co_return readPullPage(answer, since);
}

qint64 SyncApi::wireBytes(const StoredItem& item) {
    return dumpCompactBytes(itemToWire(item)).size();
}

qint64 SyncApi::pushBodyBytes(const QList<StoredItem>& items) {
    // {"items":[]} and a comma between two items.
    qint64 bytes = 12 + std::max<qint64>(0, items.size() - 1);
    for (const StoredItem& item : items)
        bytes += wireBytes(item);
    return bytes;
}

void SyncApi::_learnMaxBody(const QByteArray& value) {
    // Digits only: a sign, spaces or a unit make the statement unreadable.
    if (value.isEmpty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    const qint64 stated = value.toLongLong();
    if (stated >= MinMaxBody)
        _maxBody = stated;
}

QCoro::Task<PushResult> SyncApi::push(QList<StoredItem> items) {
    const Json answer = co_await _post(kPushPath, pushBody(items));
    co_return readPushResult(answer);
}

} // namespace velmor
