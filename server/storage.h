#pragma once
// The server's persistent state behind one interface with two engines: SQLite (one
// machine, the embedded default) and PostgreSQL (several stateless server processes
// sharing one database). Both keep the same tables (accounts, devices, tokens,
// items, settings, schema_version), create and migrate them when opened, and use
// parameterised statements only.
//
// Threads: a Storage is shared by every request thread. Each call borrows a
// connection from the engine's pool for its duration and is one transaction.
//
// Change feed: each account has a head, the position last handed out. A push that
// keeps an item gives it head + 1 and moves the head, all inside one transaction that
// holds the account's write lock, so positions are committed in order and a reader
// that has seen position p has seen every kept change up to p.
//
// Failure: engine errors raise StorageError, whose text never carries stored values.

#include "server/rate_limiter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::server {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string platform;
};

struct WrappedKey {
    std::string cipher;
    std::string nonce;
    std::string mac;
};

struct NewAccount {
    std::string id;
    std::string email;    // normalized
    std::string authSalt; // hex
    std::string authHash; // hex
    std::string kdfJson;  // the key-derivation parameters exactly as registered
    WrappedKey wrappedKey;
};

struct AccountRecord {
    std::string id;
    std::string email;
    std::string authSalt;
    std::string authHash;
    std::string kdfJson;
    WrappedKey wrappedKey;
    std::int64_t createdAt = 0;
};

// What a bearer token stands for, read in one statement with its device and the
// account's feed head.
struct TokenRecord {
    std::string accountId;
    std::string deviceId;
    std::int64_t lastUsedAt = 0;
    bool deviceRevoked = false;
    std::int64_t head = 0;
};

// One vault item in its wire form plus its feed position (0 before it is stored).
struct Item {
    std::string id;
    std::string type;
    std::string cipher;
    std::string nonce;
    std::string mac;
    std::string hlc;
    bool deleted = false;
    std::int64_t updatedAt = 0;
    std::int64_t position = 0;
};

// A page of an account's feed with the account's head, read together.
struct FeedPage {
    std::vector<Item> items;
    std::int64_t head = 0;
};

struct PushOutcome {
    std::int64_t applied = 0;
    std::int64_t ignored = 0;
    std::int64_t head = 0;
};

enum class SignInOutcome { Ok, DeviceRevoked, AccountGone };

struct AccountSummary {
    std::string id;
    std::string email;
    std::int64_t createdAt = 0;
    std::int64_t devices = 0;
    std::int64_t items = 0;
};

struct DeviceRecord {
    std::string id;
    std::string name;
    std::string platform;
    std::int64_t createdAt = 0;
    std::int64_t lastSeenAt = 0;
    std::optional<std::int64_t> revokedAt;
};

// Whether a pushed item replaces what is stored: when nothing is stored under its id,
// or when its clock text is greater in UTF-16 code-unit order. Equal or lesser texts
// are ignored, so pushing the same change twice is harmless.
bool incomingWins(const std::optional<std::string>& storedHlc, const std::string& incomingHlc);

class Storage {
public:
    virtual ~Storage() = default;

    // "sqlite" or "postgresql".
    virtual std::string engine() const = 0;

    // Reaches the database with a trivial statement; StorageError when it cannot.
    virtual void ping() = 0;

    // The random per-installation secret (raw bytes), created on first open.
    virtual std::string serverSecret() const = 0;

    // Creates the account with its first device and token. False, with nothing
    // written, when the email is already registered.
    virtual bool createAccount(const NewAccount& account, const DeviceInfo& device,
                               const std::string& tokenHash, std::int64_t now) = 0;
    virtual std::optional<AccountRecord> findAccountByEmail(const std::string& email) = 0;

    // Records the device (new, or its name and platform refreshed) and stores the
    // token, unless the device was revoked or the account deleted meanwhile.
    virtual SignInOutcome signIn(const std::string& accountId, const DeviceInfo& device,
                                 const std::string& tokenHash, std::int64_t now) = 0;

    virtual std::optional<TokenRecord> findToken(const std::string& tokenHash) = 0;
    virtual void touchToken(const std::string& tokenHash, std::int64_t now) = 0;
    virtual void deleteToken(const std::string& tokenHash) = 0;
    // Removes tokens last used before `cutoff`; returns how many.
    virtual std::int64_t deleteIdleTokens(std::int64_t cutoff) = 0;

    // Feed reads and writes on behalf of a bearer token (its hash) confirm, in the
    // statement or transaction that does the work, that the token still stands for
    // the account: its row exists, its device is not revoked and the account exists.
    // When it does not they answer none and change nothing, so a token check kept in
    // memory can never outlive a revocation, account deletion or token deletion that
    // committed before the call. (Idle expiry is judged by the caller from the token's
    // last use, which the database only ever moves forward.)

    // The feed head of the account the token stands for.
    virtual std::optional<std::int64_t> feedHead(const std::string& tokenHash) = 0;
    // Items of the account with a position greater than `since`, in position order,
    // at most `limit`, and the head as of the same moment.
    virtual std::optional<FeedPage> itemsAfter(const std::string& accountId, const std::string& tokenHash,
                                               std::int64_t since, int limit) = 0;
    // Applies `items` in order under the account's write lock (see incomingWins).
    virtual std::optional<PushOutcome> push(const std::string& accountId, const std::string& tokenHash,
                                            const std::vector<Item>& items) = 0;

    // Administration.
    virtual std::vector<AccountSummary> listAccounts() = 0;
    virtual std::vector<DeviceRecord> listDevices(const std::string& accountId) = 0;
    // Marks the device revoked and deletes its tokens; false when there is no such device.
    virtual bool revokeDevice(const std::string& accountId, const std::string& deviceId,
                              std::int64_t now) = 0;
    // Deletes the account with its devices, tokens and items; false when it did not exist.
    virtual bool deleteAccount(const std::string& accountId) = 0;

    // Failed-attempt counting kept in the database, which every process using it sees
    // at once; keys are stored as their SHA-256. None when the engine keeps no such
    // counts (an in-process RateLimiter is then the place).
    virtual std::unique_ptr<AttemptLimiter> sharedLimiter() { return nullptr; }

    // Lets a process keep token checks in memory. `changed` is called, on a thread of
    // the storage's own, after any process using this database has revoked a device,
    // deleted an account or deleted tokens, and whenever such changes might have gone
    // unseen; `reliable` is false while they might go unseen (the watch is being
    // restored), and a cache must then answer nothing from memory. Replaces any
    // earlier watcher; an empty function stops the calls. False when the engine has
    // no such watch (SQLite: one process, whose token checks are local reads).
    virtual bool watchTokenChanges(std::function<void(bool reliable)> changed) {
        (void)changed;
        return false;
    }
};

struct StorageOptions {
    // A file path for SQLite, or a postgresql:// (postgres://) connection URI.
    std::string location;
    // Largest number of connections held open at once.
    std::size_t connections = 8;
    // SQLite only: create the file when it does not exist (the admin commands do not).
    bool create = true;
};

bool isPostgresLocation(const std::string& location);

// Opens the engine that `options.location` names, creating or migrating its schema.
// Raises StorageError when the database cannot be opened or is newer than this program.
std::unique_ptr<Storage> openStorage(const StorageOptions& options);

// The schema version this program writes.
inline constexpr int kSchemaVersion = 1;

// The statements that bring the schema from version i to i + 1 (several statements
// in one text), the same for both engines.
extern const char* const kSchemaMigrations[kSchemaVersion];

} // namespace velmor::server
