#include "server/sync_service.h"

#include "server/client_address.h"
#include "server/crypto_util.h"
#include "server/text_util.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmor::server {

namespace {

constexpr std::int64_t kHourMillis = 60 * 60 * 1000;
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxTokenBytes = 256;

ApiError rateLimited() {
    return ApiError(429, "rate_limited");
}
ApiError invalidCredentials() {
    return ApiError(401, "invalid_credentials");
}
ApiError invalidToken() {
    return ApiError(401, "invalid_token");
}

// Last use is recorded coarsely (a tenth of the idle timeout, at most a minute), so
// steady traffic does not cost a write per request.
std::int64_t touchGranularity(const ServiceSettings& settings) {
    return std::min<std::int64_t>(60 * 1000, settings.tokenIdleMillis / 10);
}

// The authentication key is not a password: the client derives it from the master
// password with a slow key-derivation function (600,000 PBKDF2 rounds or Argon2id)
// and sends 256 bits of it. Someone holding this hash can only test guesses by
// running that derivation for each one, so a further slow hash here would add
// nothing; a salted HMAC-SHA-256 keeps equal keys from producing equal hashes.
std::string hashAuthKey(std::string_view salt, std::string_view authKey) {
    return hmacSha256(salt, authKey);
}

} // namespace

ApiError invalidRequest() {
    return ApiError(400, "invalid_request");
}

std::string checkedEmail(const std::string& email) {
    std::string normalized = normalizeEmail(email);
    if (normalized.empty() || normalized.size() > kMaxEmailBytes || normalized.find('@') == std::string::npos)
        throw invalidRequest();
    return normalized;
}

namespace {

std::unique_ptr<AttemptLimiter> limiter(Storage& storage) {
    if (auto shared = storage.sharedLimiter())
        return shared;
    return std::make_unique<RateLimiter>();
}

} // namespace

SyncService::SyncService(Storage& storage, const Clock& clock, ServiceSettings settings)
    : _storage(storage), _clock(clock), _settings(settings), _failures(limiter(storage)) {
    _cachesTokens = _storage.watchTokenChanges([this](bool reliable) { _tokenCache.invalidate(reliable); });
}

SyncService::~SyncService() {
    if (_cachesTokens)
        _storage.watchTokenChanges({});
}

std::string SyncService::kdfParams(const std::string& email) {
    const std::string normalized = checkedEmail(email);
    if (auto account = _storage.findAccountByEmail(normalized))
        return account->kdfJson;
    // The parameters a new account gets from the client, with a salt that only this
    // server can compute, so unknown and known emails are answered alike.
    nlohmann::ordered_json kdf;
    kdf["algorithm"] = "pbkdf2";
    kdf["salt"] = base64Encode(hmacSha256(_storage.serverSecret(), normalized).substr(0, 16));
    kdf["memory"] = 0;
    kdf["iterations"] = 600000;
    kdf["parallelism"] = 1;
    return kdf.dump();
}

AuthGrant SyncService::registerAccount(const RegisterRequest& request, const std::string& clientAddress) {
    const std::int64_t now = _clock.nowMillis();
    const std::string email = checkedEmail(request.email);
    const auto key = base64Decode(request.authKey);
    if (!key || key->size() != 32)
        throw invalidRequest();
    // A refused registration tells whether an email has an account; refusals count
    // against the address like failed sign-ins.
    const std::vector<AttemptKey> counted = {addressKey(clientAddress)};
    if (!_failures->allows(counted, now))
        throw rateLimited();
    sweepIdleTokens(now);

    NewAccount account;
    account.id = newUuid();
    account.email = email;
    const std::string salt = randomBytes(16);
    account.authSalt = toHex(salt);
    account.authHash = toHex(hashAuthKey(salt, request.authKey));
    account.kdfJson = request.kdfJson;
    account.wrappedKey = request.wrappedKey;

    std::string tokenHash;
    std::string token = issueToken(tokenHash);
    if (!_storage.createAccount(account, request.device, tokenHash, now)) {
        if (!_failures->record(counted, now))
            throw rateLimited();
        throw ApiError(409, "email_taken");
    }
    return AuthGrant{std::move(token), account.id, email, account.wrappedKey};
}

AuthGrant SyncService::login(const LoginRequest& request, const std::string& clientAddress) {
    const std::int64_t now = _clock.nowMillis();
    const std::string email = checkedEmail(request.email);
    if (request.authKey.size() > kMaxTokenBytes)
        throw invalidRequest();
    // Checked first so that a client over its allowance gets no answer about the key.
    const std::vector<AttemptKey> counted = {emailKey(email), addressKey(clientAddress)};
    if (!_failures->allows(counted, now))
        throw rateLimited();

    const auto account = _storage.findAccountByEmail(email);
    bool valid = false;
    if (account) {
        const auto salt = fromHex(account->authSalt);
        const auto stored = fromHex(account->authHash);
        valid = salt && stored && constantTimeEqual(hashAuthKey(*salt, request.authKey), *stored);
    } else {
        // The same work as for a real account, so timing does not tell them apart.
        (void)constantTimeEqual(hashAuthKey(std::string(16, '\0'), request.authKey), std::string(32, '\0'));
    }
    if (!valid) {
        // Attempts racing this one may have used up the allowance since the check
        // above; only those that get to record their failure are told it was wrong.
        if (!_failures->record(counted, now))
            throw rateLimited();
        throw invalidCredentials();
    }
    sweepIdleTokens(now);

    std::string tokenHash;
    std::string token = issueToken(tokenHash);
    switch (_storage.signIn(account->id, request.device, tokenHash, now)) {
    case SignInOutcome::Ok:
        break;
    case SignInOutcome::DeviceRevoked:
        throw ApiError(403, "device_revoked");
    case SignInOutcome::AccountGone:
        throw invalidCredentials();
    }
    _failures->forget(counted.front());
    return AuthGrant{std::move(token), account->id, email, account->wrappedKey};
}

Principal SyncService::authenticate(const std::string& token) {
    if (token.empty() || token.size() > kMaxTokenBytes)
        throw invalidToken();
    std::string tokenHash = toHex(sha256(token));
    const std::int64_t now = _clock.nowMillis();
    std::uint64_t generation = 0;
    if (_cachesTokens) {
        // A token known to have been used less than the touch granularity ago is
        // neither idle expired (its stored last use only moves forward) nor due for a
        // touch. Whether it still exists and its device is not revoked is confirmed
        // by the database work the request does next.
        if (auto cached = _tokenCache.find(tokenHash); cached && now - cached->lastUsedAt < touchGranularity(_settings))
            return Principal{std::move(cached->accountId), std::move(cached->deviceId), std::nullopt,
                             std::move(tokenHash), true};
        generation = _tokenCache.generation();
    }
    return checkStored(tokenHash, now, generation);
}

Principal SyncService::checkStored(const std::string& tokenHash, std::int64_t now, std::uint64_t generation) {
    const auto record = _storage.findToken(tokenHash);
    if (!record)
        throw invalidToken();
    const std::int64_t idle = now - record->lastUsedAt;
    if (record->deviceRevoked || idle > _settings.tokenIdleMillis) {
        _storage.deleteToken(tokenHash);
        throw invalidToken();
    }
    std::int64_t lastUsedAt = record->lastUsedAt;
    if (idle >= touchGranularity(_settings)) {
        _storage.touchToken(tokenHash, now);
        lastUsedAt = now;
    }
    if (_cachesTokens)
        _tokenCache.put(tokenHash, TokenCache::Entry{record->accountId, record->deviceId, lastUsedAt}, generation);
    return Principal{record->accountId, record->deviceId, record->head, tokenHash, false};
}

void SyncService::confirm(const Principal& principal) {
    if (!principal.fromMemory)
        return;
    try {
        (void)checkStored(principal.tokenHash, _clock.nowMillis(), _tokenCache.generation());
    } catch (const ApiError&) {
        throw refused(principal);
    }
}

// The database found that the token no longer holds: what memory says of it goes.
ApiError SyncService::refused(const Principal& principal) {
    if (_cachesTokens)
        _tokenCache.forget(principal.tokenHash);
    return invalidToken();
}

PullPage SyncService::pull(const Principal& principal, std::int64_t since) {
    if (since < 0) {
        confirm(principal);
        throw invalidRequest();
    }
    PullPage page;
    std::optional<std::int64_t> head = principal.head;
    if (!head && !(head = _storage.feedHead(principal.tokenHash)))
        throw refused(principal);
    // Nothing after `since`: answer the head, which also brings back a device whose
    // cursor is ahead of this server's feed (a restored or replaced database).
    if (since >= *head) {
        page.cursor = *head;
        return page;
    }
    auto feed = _storage.itemsAfter(principal.accountId, principal.tokenHash, since, _settings.pageSize + 1);
    if (!feed)
        throw refused(principal);
    page.cursor = feed->head;
    page.items = std::move(feed->items);
    if (page.items.size() > static_cast<std::size_t>(_settings.pageSize)) {
        page.items.resize(static_cast<std::size_t>(_settings.pageSize));
        page.hasMore = true;
    }
    if (!page.items.empty())
        page.cursor = page.items.back().position;
    return page;
}

PushOutcome SyncService::push(const Principal& principal, const std::vector<Item>& items) {
    auto outcome = _storage.push(principal.accountId, principal.tokenHash, items);
    if (!outcome)
        throw refused(principal);
    return *outcome;
}

std::string SyncService::issueToken(std::string& tokenHash) {
    std::string token = base64UrlEncode(randomBytes(32));
    tokenHash = toHex(sha256(token));
    return token;
}

void SyncService::sweepIdleTokens(std::int64_t now) {
    std::int64_t last = _lastSweep.load();
    if (now - last < kHourMillis || !_lastSweep.compare_exchange_strong(last, now))
        return;
    _storage.deleteIdleTokens(now - _settings.tokenIdleMillis);
}

AttemptKey SyncService::emailKey(const std::string& email) const {
    return AttemptKey{"email", email, _settings.failuresPerEmail, _settings.attemptWindowMillis};
}

AttemptKey SyncService::addressKey(const std::string& clientAddress) const {
    return AttemptKey{"address", addressAttemptKey(clientAddress), _settings.failuresPerAddress,
                      _settings.attemptWindowMillis};
}

} // namespace velmor::server
