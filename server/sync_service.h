#pragma once
// What the sync service does, apart from HTTP: accounts, sign-in, bearer tokens and
// the per-account change feed. Request parsing and answers live in http_api; this
// class works on checked values and reports refusals as ApiError (HTTP status plus
// error code).
//
// Secrets: the authentication key is kept only as HMAC-SHA-256 under a random
// per-account salt, and a token only as its SHA-256. Neither is ever logged.
//
// Threads: shared by every request thread; the state it holds (attempt counters, the
// token cache, the time of the last idle-token sweep) is thread-safe. Storage
// failures pass through as StorageError.
//
// Attempt limits: failed sign-ins are counted per email and per client address
// (IPv6 clients by their /64, see addressAttemptKey), in the database where the
// storage keeps them (both engines do), so every process on it sees them. A failure
// is counted and recorded in one step, so however many attempts race, exactly the
// allowance is answered 401 and the rest 429.
//
// Several processes: token checks are kept in
// memory only when the storage reports revocations from every process. That report
// arrives a moment after the change has committed, so a check answered from memory
// is only provisional: the feed read or write the request then runs confirms the
// token in the same statement (see Storage::feedHead), and a request refused before
// it gets there confirms it first (confirm()). A token that no longer holds is
// answered 401 invalid_token either way, as it would be without the memory.

#include "server/clock.h"
#include "server/rate_limiter.h"
#include "server/storage.h"
#include "server/token_cache.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::server {

// A refusal the client is told about: {"error": code} with this status.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string code)
        : std::runtime_error(code), _status(status), _code(std::move(code)) {}
    int status() const { return _status; }
    const std::string& code() const { return _code; }

private:
    int _status;
    std::string _code;
};

ApiError invalidRequest();

struct ServiceSettings {
    // A token unused for this long stops working.
    std::int64_t tokenIdleMillis = 30LL * 24 * 60 * 60 * 1000;
    // Failed sign-ins allowed per email, and per client address, in the window.
    std::size_t failuresPerEmail = 10;
    std::size_t failuresPerAddress = 30;
    std::int64_t attemptWindowMillis = 15 * 60 * 1000;
    // Items per pull page.
    int pageSize = 500;
};

struct RegisterRequest {
    std::string email; // as sent; normalized by the service
    std::string authKey;
    std::string kdfJson;
    WrappedKey wrappedKey;
    DeviceInfo device;
};

struct LoginRequest {
    std::string email;
    std::string authKey;
    DeviceInfo device;
};

struct AuthGrant {
    std::string token;
    std::string userId;
    std::string email;
    WrappedKey wrappedKey;
};

// The account and device a valid token stands for, with the account's feed head
// when it was read with the token (not when the check was answered from memory).
struct Principal {
    std::string accountId;
    std::string deviceId;
    std::optional<std::int64_t> head;
    std::string tokenHash;
    // Answered from memory: not yet confirmed by the database.
    bool fromMemory = false;
};

struct PullPage {
    std::vector<Item> items;
    std::int64_t cursor = 0;
    bool hasMore = false;
};

class SyncService {
public:
    SyncService(Storage& storage, const Clock& clock, ServiceSettings settings = {});
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // The stored key-derivation parameters (JSON text), or for an unknown email
    // parameters derived from the server secret that look like a real account's and
    // stay the same for that email.
    std::string kdfParams(const std::string& email);

    // 409 email_taken; 429 rate_limited after too many refusals from one address.
    AuthGrant registerAccount(const RegisterRequest& request, const std::string& clientAddress);
    // 401 invalid_credentials; 403 device_revoked; 429 rate_limited.
    AuthGrant login(const LoginRequest& request, const std::string& clientAddress);

    // 401 invalid_token for a missing, unknown, idle-expired or revoked token.
    Principal authenticate(const std::string& token);
    // For a request about to be refused for another reason: when the principal was
    // answered from memory, checks the token in the database and throws 401
    // invalid_token when it no longer holds.
    void confirm(const Principal& principal);

    PullPage pull(const Principal& principal, std::int64_t since);
    PushOutcome push(const Principal& principal, const std::vector<Item>& items);

    const ServiceSettings& settings() const { return _settings; }

private:
    Principal checkStored(const std::string& tokenHash, std::int64_t now, std::uint64_t generation);
    ApiError refused(const Principal& principal);
    std::string issueToken(std::string& tokenHash);
    void sweepIdleTokens(std::int64_t now);
    AttemptKey emailKey(const std::string& email) const;
    AttemptKey addressKey(const std::string& clientAddress) const;

    Storage& _storage;
    const Clock& _clock;
    ServiceSettings _settings;
    std::unique_ptr<AttemptLimiter> _failures;
    TokenCache _tokenCache;
    bool _cachesTokens = false;
    std::atomic<std::int64_t> _lastSweep{0};
};

// Normalized email, or an invalid_request refusal when it cannot be an address.
std::string checkedEmail(const std::string& email);

} // namespace velmor::server
