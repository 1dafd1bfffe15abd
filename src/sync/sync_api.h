#pragma once
// SyncApi: the client of the sync service's HTTP API. It fetches an account's
// key-derivation parameters, registers and signs in devices, and pulls and pushes
// sealed vault items.
//
// One instance per sign-in attempt; after a successful sign-in it receives the
// account's bearer token and lives inside the session's SyncEngine. Owns its
// QNetworkAccessManager; lives on the UI thread and must be used there. Calls are QCoro
// tasks and may overlap; the per-instance state is the token, read when each request
// is sent, and the server's body limit, learnt from every answer (see maxBody). A task
// in flight keeps using this object, so its owner must keep it alive until the task
// ends (the engine and the sign-in hold it by shared_ptr).
//
// Headers: "accept: application/json" on every request, "authorization: Bearer <token>"
// once a token is held, content type and length on POST; besides, "accept-encoding:
// identity", so answers come uncompressed (see _send).
//
// Failures: every failure of the exchange (no connection, a time-out, a status outside
// 200..299, a success body that is not a JSON object) is an ApiException carrying one
// user-facing sentence and the HTTP status when there was a response (see
// toApiException for the table). A success body that lacks a required key or has a
// value of the wrong JSON type raises TypeError instead. Construction raises
// ArgumentError when the normalised base URL has no host.

#include "common/errors.h"
#include "common/json.h"
#include "crypto/crypto_service.h"
#include "sync/stored_item.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace velmor {

// The device description sent with every sign-in.
struct DeviceInfo {
    QString id;       // the device id (version-4 UUID text)
    QString name;     // platform::deviceName()
    QString platform; // platform::platformKey()

    // Keys "id", "name", "platform", in that order.
    Json toJson() const;

    bool operator==(const DeviceInfo&) const = default;
};

// The answer to register and login.
struct AuthResponse {
    QString token;         // bearer token for later requests
    QString userId;        // the account's id
    WrappedKey wrappedKey; // the vault key sealed with the wrap key
};

// One page of the account's change feed.
struct PullPage {
    QList<StoredItem> items; // in feed order, each with dirty false
    qint64 cursor = 0;       // where the next pull starts
    bool hasMore = false;    // another page follows at once
};

struct PushResult {
    qint64 applied = 0; // items the server took
};

// Time limits of one request. connect: until the request has been handed to an open
// connection; send: between progress steps of the request body; receive: between
// steps of the response (headers, then each chunk of the body).
struct SyncTimeouts {
    std::chrono::milliseconds connect{20000};
    std::chrono::milliseconds receive{30000};
    std::chrono::milliseconds send{30000};
};

class SyncApi {
public:
    using Timeouts = SyncTimeouts;

    // The longest "cipher" text of one item that the sync service accepts. A push that
    // carries a longer one is refused as a whole, so an item must never be stored with
    // a longer one (the engine leaves out one stored before this was checked).
    static constexpr qsizetype MaxItemCipherLength = 128 * 1024;

    // The answer header in which the sync service states the largest request body it
    // reads (its --max-body), in bytes. Every answer carries it; servers from before
    // it carry none.
    static constexpr const char* MaxBodyHeader = "Velmor-Max-Body";
    // The limit assumed until an answer has stated one: the service's default.
    static constexpr qint64 DefaultMaxBody = 32 * 1024 * 1024;
    // Stated limits below this are ignored (the service accepts none that small).
    static constexpr qint64 MinMaxBody = 1024;

    // A query parameter: name and value, both unencoded.
    using Query = QList<QPair<QString, QString>>;

    explicit SyncApi(const QString& baseUrl, Timeouts timeouts = {});
    ~SyncApi();
    SyncApi(const SyncApi&) = delete;
    SyncApi& operator=(const SyncApi&) = delete;

    // Trims white space; an empty entry becomes the local endpoint
    // "http://127.0.0.1:8080"; an entry starting with neither "http://" nor "https://"
    // (case-sensitive) gets "https://" in front; trailing "/" characters are removed.
    static QString normalizeBaseUrl(const QString& text);

    const QString& baseUrl() const { return _baseUrl; }
    const std::optional<QString>& token() const { return _token; }
    // Every request sent after this call carries "authorization: Bearer <token>".
    void setToken(const QString& token) { _token = token; }

    // The largest request body the server reads: the limit the last answer that
    // stated one gave (MaxBodyHeader, a decimal number of at least MinMaxBody), else
    // DefaultMaxBody. A push must fit in it.
    qint64 maxBody() const { return _maxBody; }

    // The base URL followed by the path, with every "//" after the scheme's ":/"
    // reduced to "/", then "?" (or "&" when the URL already holds a "?") and the
    // parameters as name=value pairs joined by "&", both encoded as URL query
    // components (space as "+", everything but A-Z a-z 0-9 - . _ ~ percent-encoded).
    QString requestUrl(const QString& path, const Query& query = {}) const;

    // GET /v1/auth/params?email=...: the account's stored parameters (the "kdf" object).
    QCoro::Task<KdfParams> fetchParams(QString email);
    // POST /v1/auth/register with email, authKey, kdf, wrappedKey, device (in that
    // order). The response's wrapped key is the one sent.
    QCoro::Task<AuthResponse> registerAccount(QString email, QString authKey, KdfParams kdf,
                                              WrappedKey wrappedKey, DeviceInfo device);
    // POST /v1/auth/login with email, authKey, device.
    QCoro::Task<AuthResponse> login(QString email, QString authKey, DeviceInfo device);
    // GET /v1/sync/pull?since=<cursor>. A page without "cursor" keeps `since`; one
    // without "items" is empty; "hasMore" counts only when it is true.
    QCoro::Task<PullPage> pull(qint64 since);
    // POST /v1/sync/push with {"items": [...]} in wire form, in list order. A response
    // without "applied" counts 0.
    QCoro::Task<PushResult> push(QList<StoredItem> items);
    // The bytes of that request body for these items: pushBodyBytes({}) plus each
    // item's wireBytes, plus one separator between two items.
    static qint64 pushBodyBytes(const QList<StoredItem>& items);
    // The bytes of one item's wire form in a request body.
    static qint64 wireBytes(const StoredItem& item);

    // Aborts every request in progress; each fails as a network failure. Lets an
    // owner that goes away end its requests instead of leaving them running.
    void abortAll();

    // The wire form of an item: keys id, type, cipher, nonce, mac, hlc, deleted,
    // updatedAt, in that order.
    static Json itemToWire(const StoredItem& item);
    // Reads a pulled item: id, cipher, nonce, mac and hlc must be strings; "type"
    // "identity" gives an identity and anything else a host; "deleted" only when
    // exactly true; "updatedAt" any number truncated, 0 when absent; dirty false.
    // TypeError otherwise.
    static StoredItem itemFromWire(const Json& json);

    // What went wrong with one exchange, as _toApiException needs it.
    struct Failure {
        std::optional<int> status;   // HTTP status, none when there was no response
        Json body;                   // the decoded body (a JSON value, or a string for text)
        bool connectFailure = false; // refused, unresolvable, network down, connect time-out
    };

    // The message table, in order: error code "invalid_credentials", "email_taken",
    // "device_revoked", "rate_limited", "invalid_request"; then status 401, 404, 409;
    // then a connection failure; then everything else. Codes win over statuses. The
    // code is the body's "error" key when the body is an object and the key a string.
    static ApiException _toApiException(const Failure& failure);

    // A JSON object body is returned as a fresh object; anything else (text, an array,
    // an empty body) raises ApiException("Unexpected server response", none).
    static Json _asMap(const Json& body);

private:
    QCoro::Task<Json> _get(QString path, Query query);
    QCoro::Task<Json> _post(QString path, Json body);
    QCoro::Task<Json> _send(QByteArray method, QString path, Query query, std::optional<Json> body);
    void _learnMaxBody(const QByteArray& value);

    QString _baseUrl;
    Timeouts _timeouts;
    std::optional<QString> _token;
    qint64 _maxBody = DefaultMaxBody;
    std::unique_ptr<QNetworkAccessManager> _http;
    QList<QPointer<QNetworkReply>> _inFlight;
};

// True for a Content-Type header that names a JSON media type: application/json,
// text/json or any type with the "+json" suffix, parameters and case ignored.
bool isJsonMediaType(const QString& contentType);

} // namespace velmor
