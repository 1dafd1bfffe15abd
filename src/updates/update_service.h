#pragma once
// UpdateService: asks a sync server whether a release is published for a platform.
//
//   GET <base URL>/v1/updates/latest, no credentials. The answer is a JSON object
//   {"platforms": {"<platform>": {"version", "url", "sha256", "notes", "signature"}}}.
//
// The base URL is normalised like the sync client's. Connect limit 10 s, receive
// limit 15 s, redirects followed (at most 5, never from HTTPS to HTTP).
//
// Lives on the UI thread; owns its network access manager. check() raises
// ApiException for every failure that is not "no update": no connection, a time
// limit, a status other than 2xx and 404, or a malformed platform entry (the
// entry's TypeError/FormatError is passed on).

#include "updates/update_info.h"

#include <QCoroTask>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace velmor {

class UpdateService {
public:
    struct Options {
        int connectTimeoutMs = 10000;
        int receiveTimeoutMs = 15000;
    };

    explicit UpdateService(const QString& serverUrl);
    UpdateService(const QString& serverUrl, Options options);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    const QString& baseUrl() const { return _baseUrl; }

    // The release published for `platform`, or none when the server answers 404,
    // the body is not a JSON object served as JSON, "platforms" is not an object, or
    // it has no object under `platform`.
    QCoro::Task<std::optional<UpdateInfo>> check(QString platform);

    // Aborts a check in progress; it then fails as a network failure. Lets an owner
    // that goes away end the request instead of leaving it to finish without it.
    void abort();

private:
    QString _baseUrl;
    Options _options;
    std::unique_ptr<QNetworkAccessManager> _network;
    QPointer<QNetworkReply> _inFlight;
};

} // namespace velmor
