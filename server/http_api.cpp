#include "server/http_api.h"

#include "server/crypto_util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <httplib.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velmor::server {

namespace {

using Json = nlohmann::ordered_json;
using Request = httplib::Request;
using Response = httplib::Response;

constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxAuthKeyBytes = 256;
constexpr std::size_t kMaxKdfBytes = 4096;
constexpr std::size_t kMaxWrappedFieldBytes = 1024;
constexpr std::size_t kMaxDeviceIdBytes = 128;
constexpr std::size_t kMaxDeviceNameBytes = 256;
constexpr std::size_t kMaxPlatformBytes = 64;

// Every answer states the largest request body read (see SyncServer).
constexpr const char* kMaxBodyHeader = "Velmor-Max-Body";

// httplib's server with its listening socket in reach (httplib keeps it protected),
// for a stop that closes the socket without cutting off accepted connections.
template <typename Base>
class Reachable final : public Base {
public:
    using Base::Base;
    int listeningSocket() const { return this->svr_sock_; }
};

thread_local std::chrono::steady_clock::time_point requestStart;
// The id of the request this thread is serving: the one a reverse proxy sent in
// X-Request-Id when it is a plain token, else one made here. Answered in the same
// header and written in the access log, so a line in the proxy's log and in ours
// can be matched.
thread_local std::string requestId;

bool usableRequestId(const std::string& id) {
    if (id.empty() || id.size() > 64)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
}

void sendJson(Response& res, int status, const Json& body) {
    res.status = status;
    // Answers carry tokens and vault data: never keep them in a cache.
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void sendError(Response& res, int status, const std::string& code) {
    sendJson(res, status, Json{{"error", code}});
}

// --- request checking: every failure is 400 invalid_request -----------------------

// Every body we accept is a few levels deep with a bounded number of values (a push
// of 1000 items holds about 10,000). Parsed JSON takes many times the memory of its
// text, so a body of nested brackets within the size limit could still take
// gigabytes; such bodies are refused while they are read.
constexpr int kMaxJsonDepth = 16;
constexpr std::size_t kMaxJsonValues = 100000;

Json parseBody(const std::string& body) {
    std::size_t values = 0;
    const Json::parser_callback_t limits = [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxJsonDepth || ++values > kMaxJsonValues)
            throw invalidRequest();
        return true;
    };
    Json value = Json::parse(body, limits, false);
    if (value.is_discarded() || !value.is_object())
        throw invalidRequest();
    return value;
}

const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        throw invalidRequest();
    return *found;
}

const Json& objectMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_object())
        throw invalidRequest();
    return value;
}

// A text of at most `maxBytes` bytes (UTF-8). NUL characters are refused: neither
// engine could store them faithfully.
std::string text(const Json& value, std::size_t maxBytes, bool allowEmpty) {
    if (!value.is_string())
        throw invalidRequest();
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > maxBytes || (!allowEmpty && s.empty()) || s.find('\0') != std::string::npos)
        throw invalidRequest();
    return s;
}

std::string textMember(const Json& object, const char* key, std::size_t maxBytes, bool allowEmpty = true) {
    return text(member(object, key), maxBytes, allowEmpty);
}

std::int64_t integerMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (d >= 9.2e18)
            return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    throw invalidRequest();
}

bool boolMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_boolean())
        throw invalidRequest();
    return value.get<bool>();
}

DeviceInfo deviceMember(const Json& body) {
    const Json& d = objectMember(body, "device");
    return DeviceInfo{textMember(d, "id", kMaxDeviceIdBytes, false),
                      textMember(d, "name", kMaxDeviceNameBytes),
                      textMember(d, "platform", kMaxPlatformBytes)};
}

// The key-derivation parameters are kept exactly as the client sent them; they only
// need to be readable by the client's parameter reader later.
std::string kdfMember(const Json& body) {
    const Json& kdf = objectMember(body, "kdf");
    text(member(kdf, "salt"), kMaxKdfBytes, false);
    if (!member(kdf, "iterations").is_number())
        throw invalidRequest();
    if (kdf.contains("algorithm") && !kdf["algorithm"].is_string())
        throw invalidRequest();
    for (const char* key : {"memory", "parallelism"}) {
        if (kdf.contains(key) && !kdf[key].is_number())
            throw invalidRequest();
    }
    std::string dumped = kdf.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (dumped.size() > kMaxKdfBytes || dumped.find('\0') != std::string::npos)
        throw invalidRequest();
    return dumped;
}

WrappedKey wrappedKeyMember(const Json& body) {
    const Json& w = objectMember(body, "wrappedKey");
    return WrappedKey{textMember(w, "cipher", kMaxWrappedFieldBytes, false),
                      textMember(w, "nonce", kMaxWrappedFieldBytes, false),
                      textMember(w, "mac", kMaxWrappedFieldBytes, false)};
}

Item itemFrom(const Json& value, const ItemLimits& limits) {
    if (!value.is_object())
        throw invalidRequest();
    Item item;
    item.id = textMember(value, "id", limits.maxIdBytes, false);
    item.type = textMember(value, "type", limits.maxTypeBytes, false);
    item.cipher = textMember(value, "cipher", limits.maxCipherBytes);
    item.nonce = textMember(value, "nonce", limits.maxNonceBytes);
    item.mac = textMember(value, "mac", limits.maxMacBytes);
    item.hlc = textMember(value, "hlc", limits.maxHlcBytes);
    item.deleted = boolMember(value, "deleted");
    item.updatedAt = integerMember(value, "updatedAt");
    return item;
}

Json itemJson(const Item& item) {
    Json j;
    j["id"] = item.id;
    j["type"] = item.type;
    j["cipher"] = item.cipher;
    j["nonce"] = item.nonce;
    j["mac"] = item.mac;
    j["hlc"] = item.hlc;
    j["deleted"] = item.deleted;
    j["updatedAt"] = item.updatedAt;
    return j;
}

Json grantJson(const AuthGrant& grant) {
    Json j;
    j["token"] = grant.token;
    j["user"] = Json{{"id", grant.userId}, {"email", grant.email}};
    Json wrapped;
    wrapped["cipher"] = grant.wrappedKey.cipher;
    wrapped["nonce"] = grant.wrappedKey.nonce;
    wrapped["mac"] = grant.wrappedKey.mac;
    j["wrappedKey"] = std::move(wrapped);
    return j;
}

std::string bearerToken(const Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size())
        return {};
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i])
            return {};
    }
    std::string token = header.substr(scheme.size());
    while (!token.empty() && token.front() == ' ')
        token.erase(token.begin());
    while (!token.empty() && token.back() == ' ')
        token.pop_back();
    return token;
}

std::int64_t sinceParameter(const Request& req) {
    if (!req.has_param("since"))
        return 0;
    const std::string value = req.get_param_value("since");
    std::int64_t since = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), since);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || since < 0)
        throw invalidRequest();
    return since;
}

} // namespace

SyncServer::SyncServer(const ServerOptions& options, Storage& storage, const Clock& clock, Log& log,
                       ServiceSettings settings)
    : _options(options), _log(log), _storage(storage), _service(storage, clock,
                                             [&] {
                                                 settings.tokenIdleMillis = options.tokenIdleMillis;
                                                 return settings;
                                             }()),
      _releases(options.releases) {
    if (tls()) {
        auto server =
            std::make_unique<Reachable<httplib::SSLServer>>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!server->is_valid())
            throw std::runtime_error("cannot load the TLS certificate " + options.tlsCert + " or key " +
                                     options.tlsKey);
        SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
        _listeningSocket = [raw = server.get()] {
            return raw->listeningSocket();
        };
        _http = std::move(server);
    } else {
        auto server = std::make_unique<Reachable<httplib::Server>>();
        _listeningSocket = [raw = server.get()] {
            return raw->listeningSocket();
        };
        _http = std::move(server);
    }
    const std::size_t threads = static_cast<std::size_t>(options.threads);
    _http->new_task_queue = [threads] {
        return new httplib::ThreadPool(threads);
    };
    // SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would let a
    // second server start on a port already served and silently share it.
    _http->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Headers and body leave in separate writes; with Nagle's algorithm the body
    // would wait for the client's delayed acknowledgement (about 40 ms a request).
    _http->set_tcp_nodelay(true);
    _http->set_payload_max_length(options.maxBody);
    _http->set_keep_alive_max_count(100);
    _http->set_keep_alive_timeout(3);
    _http->set_read_timeout(30);
    _http->set_write_timeout(30);
    installRoutes();
}

SyncServer::~SyncServer() {
    closeListener();
}

int SyncServer::bind() {
    if (_options.port == 0) {
        _port = _http->bind_to_any_port(_options.listen);
        if (_port < 0)
            _port = 0;
    } else if (_http->bind_to_port(_options.listen, _options.port)) {
        _port = _options.port;
    }
    if (_port <= 0)
        throw std::runtime_error("cannot listen on " + _options.listen + " port " +
                                 std::to_string(_options.port) + " (address in use or not available)");
    std::lock_guard lock(_runMutex);
    _listener = ::fcntl(_listeningSocket(), F_DUPFD_CLOEXEC, 0);
    if (_listener < 0)
        throw std::runtime_error("cannot listen on " + _options.listen + ": " + std::strerror(errno));
    // httplib listens with a backlog of 5: a burst of new connections (clients coming
    // back after a restart, a proxy opening connections) overflows it, and the system
    // drops or resets the surplus before httplib's accept loop can take them.
    if (::listen(_listener, SOMAXCONN) != 0)
        throw std::runtime_error("cannot listen on " + _options.listen + ": " + std::strerror(errno));
    if (_stopRequested)
        closeListener();
    return _port;
}

void SyncServer::run() {
    // httplib's accept loop ends when accepting fails, which it does at once on a
    // socket stop() has shut down; it then closes its descriptor and waits for its
    // workers, which serve every connection already accepted, queued ones included.
    // (httplib's own stop() would mark the socket closed first, and its workers then
    // close queued connections unread.)
    _http->listen_after_bind();
}

void SyncServer::stop() {
    std::lock_guard lock(_runMutex);
    if (_stopRequested)
        return;
    _stopRequested = true;
    _draining = true;
    closeListener();
}

// Shuts the listening socket down, which ends a blocked accept with an error and
// refuses the connections still in the backlog, then drops our descriptor of it.
// Called with _runMutex held, or from the destructor.
void SyncServer::closeListener() {
    if (_listener < 0)
        return;
    ::shutdown(_listener, SHUT_RDWR);
    ::close(_listener);
    _listener = -1;
}

std::string SyncServer::url() const {
    const bool v6 = _options.listen.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + _options.listen + "]" : _options.listen;
    return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(_port);
}

void SyncServer::installRoutes() {
    httplib::Server& http = *_http;
    using WithBody = httplib::Server::HandlerWithContentReader;
    const std::size_t maxBody = _options.maxBody;

    // Runs a handler and turns what it throws into an answer. Storage failures are
    // logged with their message, which never carries request data.
    auto guarded = [this](auto body) {
        return [this, body](const Request& req, Response& res, auto&&... rest) {
            try {
                body(req, res, rest...);
            } catch (const ApiError& e) {
                sendError(res, e.status(), e.code());
            } catch (const StorageError& e) {
                _log.error(std::string("storage failure on ") + req.method + " " + req.path + ": " +
                           e.what());
                sendError(res, 503, "unavailable");
            } catch (const std::exception& e) {
                _log.error(std::string("failure on ") + req.method + " " + req.path + ": " + e.what());
                sendError(res, 500, "server_error");
            }
        };
    };

    // Reads a body into memory up to the limit. httplib refuses a declared length
    // over the limit itself; chunked bodies are counted here.
    auto readBody = [maxBody](const Request& req, const httplib::ContentReader& reader) {
        if (req.is_multipart_form_data())
            throw invalidRequest();
        std::string body;
        bool tooLarge = false;
        const bool complete = reader([&](const char* data, std::size_t length) {
            if (body.size() + length > maxBody) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (!complete || tooLarge)
            throw invalidRequest();
        return body;
    };

    auto clientAddress = [this](const Request& req) {
        if (_options.trustProxy) {
            std::string forwarded = req.get_header_value("X-Forwarded-For");
            if (!forwarded.empty()) {
                // The proxy appends the address it saw; earlier entries are the client's word.
                const auto comma = forwarded.rfind(',');
                std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
                const auto first = last.find_first_not_of(' ');
                const auto end = last.find_last_not_of(' ');
                if (first != std::string::npos)
                    return last.substr(first, end - first + 1);
            }
        }
        return req.remote_addr;
    };

    http.set_pre_routing_handler([maxBodyText = std::to_string(maxBody)](const Request& req, Response& res) {
        requestStart = std::chrono::steady_clock::now();
        requestId = req.get_header_value("X-Request-Id");
        if (!usableRequestId(requestId))
            requestId = toHex(randomBytes(8));
        res.set_header("X-Request-Id", requestId);
        // Clients size their pushes by it.
        res.set_header(kMaxBodyHeader, maxBodyText);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Decided as the answer goes out, since a request may have begun before the stop:
    // while stopping, the client is told to send its next request on a new connection
    // (to another process) instead of on this one, which is about to close.
    http.set_post_routing_handler([this](const Request&, Response& res) {
        if (_draining && res.get_header_value("Connection") != "close")
            res.set_header("Connection", "close");
    });

    // Answers httplib produces itself (no such route, a malformed request, a body
    // over the limit) get the same JSON shape as ours.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404) {
            sendError(res, 404, "not_found");
        } else if (res.status >= 500) {
            sendError(res, res.status, "server_error");
        } else {
            sendError(res, 400, "invalid_request");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    http.set_exception_handler([this](const Request& req, Response& res, std::exception_ptr) {
        _log.error(std::string("unexpected failure on ") + req.method + " " + req.path);
        sendError(res, 500, "server_error");
    });

    http.set_logger([this](const Request& req, const Response& res) {
        if (!_log.logsRequests())
            return;
        const double millis =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart)
                .count();
        // The path only: query strings carry emails and cursors.
        _log.request(req.remote_addr, req.method, req.path, res.status, millis, requestId);
    });

    // Liveness: the process answers. Readiness: it can also reach its database, so a
    // load balancer sends it requests.
    http.Get("/healthz", [](const Request&, Response& res) { sendJson(res, 200, Json{{"status", "ok"}}); });
    http.Get("/readyz", [this](const Request& req, Response& res) {
        try {
            _storage.ping();
            sendJson(res, 200, Json{{"status", "ok"}});
        } catch (const StorageError& e) {
            _log.error(std::string("storage failure on ") + req.method + " " + req.path + ": " + e.what());
            sendJson(res, 503, Json{{"status", "unavailable"}});
        }
    });

    http.Get("/v1/auth/params", guarded([this](const Request& req, Response& res) {
                 if (!req.has_param("email"))
                     throw invalidRequest();
                 const std::string email = req.get_param_value("email");
                 if (email.size() > kMaxEmailBytes)
                     throw invalidRequest();
                 Json answer;
                 answer["kdf"] = Json::parse(_service.kdfParams(email));
                 sendJson(res, 200, answer);
             }));

    http.Post("/v1/auth/register",
              WithBody(guarded([this, readBody, clientAddress](const Request& req, Response& res,
                                                               const httplib::ContentReader& reader) {
                  const Json body = parseBody(readBody(req, reader));
                  RegisterRequest r;
                  r.email = textMember(body, "email", kMaxEmailBytes, false);
                  r.authKey = textMember(body, "authKey", kMaxAuthKeyBytes, false);
                  r.kdfJson = kdfMember(body);
                  r.wrappedKey = wrappedKeyMember(body);
                  r.device = deviceMember(body);
                  sendJson(res, 200, grantJson(_service.registerAccount(r, clientAddress(req))));
              })));

    http.Post("/v1/auth/login",
              WithBody(guarded([this, readBody, clientAddress](const Request& req, Response& res,
                                                               const httplib::ContentReader& reader) {
                  const Json body = parseBody(readBody(req, reader));
                  LoginRequest r;
                  r.email = textMember(body, "email", kMaxEmailBytes, false);
                  r.authKey = textMember(body, "authKey", kMaxAuthKeyBytes, false);
                  r.device = deviceMember(body);
                  sendJson(res, 200, grantJson(_service.login(r, clientAddress(req))));
              })));

    // A token check answered from memory is confirmed by the feed statement the
    // request runs; a request refused before it gets there has the token confirmed
    // first, so a token that no longer holds is answered 401 whatever else is wrong.
    auto confirming = [this](const Principal& principal, auto step) {
        try {
            return step();
        } catch (const ApiError&) {
            _service.confirm(principal);
            throw;
        }
    };

    http.Get("/v1/sync/pull", guarded([this, confirming](const Request& req, Response& res) {
                 const Principal principal = _service.authenticate(bearerToken(req));
                 const std::int64_t since = confirming(principal, [&] { return sinceParameter(req); });
                 const PullPage page = _service.pull(principal, since);
                 Json items = Json::array();
                 for (const Item& item : page.items)
                     items.push_back(itemJson(item));
                 Json answer;
                 answer["items"] = std::move(items);
                 answer["cursor"] = page.cursor;
                 answer["hasMore"] = page.hasMore;
                 sendJson(res, 200, answer);
             }));

    http.Post("/v1/sync/push", WithBody(guarded([this, readBody, confirming](const Request& req, Response& res,
                                                                             const httplib::ContentReader& reader) {
                  // The token first: an unauthenticated caller gets no parsing work done.
                  const Principal principal = _service.authenticate(bearerToken(req));
                  const std::vector<Item> items = confirming(principal, [&] {
                      const Json body = parseBody(readBody(req, reader));
                      const Json& list = member(body, "items");
                      if (!list.is_array() || list.size() > _limits.maxItemsPerPush)
                          throw invalidRequest();
                      std::vector<Item> parsed;
                      parsed.reserve(list.size());
                      for (const Json& value : list)
                          parsed.push_back(itemFrom(value, _limits));
                      return parsed;
                  });
                  const PushOutcome outcome = _service.push(principal, items);
                  Json answer;
                  answer["applied"] = outcome.applied;
                  answer["ignored"] = outcome.ignored;
                  answer["cursor"] = outcome.head;
                  sendJson(res, 200, answer);
              })));

    http.Get("/v1/updates/latest", guarded([this](const Request&, Response& res) {
                 const auto manifest = _releases.latestManifest();
                 if (!manifest)
                     throw ApiError(404, "not_found");
                 res.status = 200;
                 res.set_header("Cache-Control", "no-cache");
                 res.set_content(*manifest, "application/json");
             }));

    // httplib has already percent-decoded the path, so an encoded "/" or ".." arrives
    // decoded here and fails the plain-file-name rule.
    http.Get(
        R"(/downloads/(.+))", guarded([this](const Request& req, Response& res) {
            const auto path = _releases.resolve(req.matches[1].str());
            if (!path)
                throw ApiError(404, "not_found");
            auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
            std::error_code error;
            const auto size = std::filesystem::file_size(*path, error);
            if (!*file || error)
                throw ApiError(404, "not_found");
            res.status = 200;
            // The requested name passed the plain-file-name rule: safe inside quotes.
            res.set_header("Content-Disposition", "attachment; filename=\"" + req.matches[1].str() + "\"");
            res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                     [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         char buffer[64 * 1024];
                                         file->seekg(static_cast<std::streamoff>(offset));
                                         const std::size_t want = std::min(length, sizeof buffer);
                                         file->read(buffer, static_cast<std::streamsize>(want));
                                         const auto got = file->gcount();
                                         if (got <= 0)
                                             return false;
                                         return sink.write(buffer, static_cast<std::size_t>(got));
                                     });
        }));
}

} // namespace velmor::server
