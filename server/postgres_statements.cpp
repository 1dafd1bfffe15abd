#include "server/postgres_statements.h"

#include <array>
#include <string>

namespace velmor::server::pg {

namespace {

// The SQL keeps its hand layout: one clause per line where it can.
// clang-format off

// A condition that the token whose hash is the parameter `hash` still stands for the
// account `account`: its row exists and its device is not revoked.
#define VELMOR_TOKEN_HOLDS(hash, account)                                                                    \
    "EXISTS (SELECT 1 FROM tokens t JOIN devices d ON d.account_id = t.account_id AND "                       \
    "d.device_id = t.device_id WHERE t.token_hash = " hash " AND t.account_id = " account " AND "            \
    "d.revoked_at IS NULL)"

// An expression whose "C"-collation (byte) order is the UTF-16 code-unit order of the
// text `column`. UTF-8 byte order is code-point order, which differs from UTF-16's
// only in that U+E000..U+FFFF (lead bytes EE, EF) sort after the supplementary
// planes (lead bytes F0..F4) in UTF-16. EE and EF occur in UTF-8 only as lead
// bytes, so the key reads the bytes as Latin-1 characters and moves those two
// after F4 (to F5, F6).
#define VELMOR_HLC_KEY(column)                                                                               \
    "translate(convert_from(convert_to(" column ", 'UTF8'), 'LATIN1'), chr(238) || chr(239), "                \
    "chr(245) || chr(246)) COLLATE \"C\""

const std::array<const char*, StatementCount> kStatements = {
    "SELECT id, email, auth_salt, auth_hash, kdf, wrapped_cipher, wrapped_nonce, wrapped_mac, created_at "
    "FROM accounts WHERE email = $1",
    "INSERT INTO accounts (id, email, auth_salt, auth_hash, kdf, wrapped_cipher, wrapped_nonce, wrapped_mac, "
    "head, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $9) ON CONFLICT (email) DO NOTHING",
    "SELECT 1 FROM accounts WHERE id = $1 FOR KEY SHARE",
    "SELECT revoked_at FROM devices WHERE account_id = $1 AND device_id = $2 FOR UPDATE",
    "INSERT INTO devices (account_id, device_id, name, platform, created_at, last_seen_at) "
    "VALUES ($1, $2, $3, $4, $5, $5) ON CONFLICT (account_id, device_id) DO UPDATE SET "
    "name = excluded.name, platform = excluded.platform, last_seen_at = excluded.last_seen_at",
    "INSERT INTO tokens (token_hash, account_id, device_id, created_at, last_used_at) VALUES ($1, $2, $3, "
    "$4, $4)",
    "SELECT t.token_hash, t.account_id, t.device_id, t.last_used_at, d.revoked_at IS NOT NULL, a.head "
    "FROM tokens t JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
    "JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1",
    "SELECT t.token_hash, t.account_id, t.device_id, t.last_used_at, d.revoked_at IS NOT NULL, a.head "
    "FROM tokens t JOIN devices d ON d.account_id = t.account_id AND d.device_id = t.device_id "
    "JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = ANY ($1::text[])",
    // Feed heads by token hash, only for tokens that still exist. That is all
    // VELMOR_TOKEN_HOLDS asks here: a revocation deletes the device's tokens in the
    // transaction that marks it, and a revoked device is given no new token. This is
    // the statement of every up-to-date pull answered from memory, so it stays two
    // index lookups.
    "SELECT t.token_hash, a.head FROM tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1",
    "SELECT t.token_hash, a.head FROM tokens t JOIN accounts a ON a.id = t.account_id "
    "WHERE t.token_hash = ANY ($1::text[])",
    "UPDATE tokens SET last_used_at = $2 WHERE token_hash = $1 AND last_used_at < $2",
    "DELETE FROM tokens WHERE token_hash = $1",
    "DELETE FROM tokens WHERE last_used_at < $1",
    // The head and the page in one statement, so they are of the same moment, and no
    // rows unless the token $4 still holds.
    "SELECT a.head, i.item_id, i.type, i.cipher, i.nonce, i.mac, i.hlc, i.deleted, i.updated_at, i.position "
    "FROM accounts a LEFT JOIN LATERAL (SELECT * FROM items WHERE account_id = a.id AND position > $2 "
    "ORDER BY position LIMIT $3) i ON true WHERE a.id = $1 AND " VELMOR_TOKEN_HOLDS("$4", "a.id")
    " ORDER BY i.position",
    "SELECT head FROM accounts WHERE id = $1 FOR NO KEY UPDATE",
    // A whole push in one statement, run after LockAccountHead in the same transaction
    // (so its snapshot sees every earlier push). The items arrive as parallel arrays in
    // push order, already thinned by the caller (see PostgresStorage::push) so that the
    // clock texts of one id rise strictly along the push and `last` marks the last item
    // of each id. An item then wins when its clock text is greater than the stored
    // one; the winners of one id are a tail of its items, so the one written is the
    // last item, when it wins. Winners take head + 1, head + 2, ... in push order.
    // Clock texts compare in UTF-16 code-unit order through VELMOR_HLC_KEY. Unless the
    // token $11 still holds, `account` is empty: nothing is written and no row is
    // answered.
    "WITH incoming AS (SELECT u.* FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
    "$7::text[], $8::boolean[], $9::bigint[], $10::boolean[]) WITH ORDINALITY "
    "AS u(id, type, cipher, nonce, mac, hlc, deleted, updated_at, last, ord)), "
    "account AS (SELECT a.head FROM accounts a WHERE a.id = $1 AND " VELMOR_TOKEN_HOLDS("$11", "a.id") "), "
    "winners AS (SELECT i.*, a.head + row_number() OVER (ORDER BY i.ord) AS position FROM incoming i "
    "CROSS JOIN account a LEFT JOIN items s ON s.account_id = $1 AND s.item_id = i.id "
    "WHERE s.hlc IS NULL OR " VELMOR_HLC_KEY("i.hlc") " > " VELMOR_HLC_KEY("s.hlc") "), "
    "written AS (INSERT INTO items (account_id, item_id, type, cipher, nonce, mac, hlc, deleted, updated_at, "
    "position) SELECT $1, id, type, cipher, nonce, mac, hlc, deleted, updated_at, position FROM winners "
    "WHERE last ON CONFLICT (account_id, item_id) DO UPDATE SET type = excluded.type, "
    "cipher = excluded.cipher, nonce = excluded.nonce, mac = excluded.mac, hlc = excluded.hlc, "
    "deleted = excluded.deleted, updated_at = excluded.updated_at, position = excluded.position RETURNING 1), "
    "moved AS (UPDATE accounts SET head = head + (SELECT count(*) FROM winners) WHERE id = $1 "
    "AND EXISTS (SELECT 1 FROM winners) RETURNING head) "
    "SELECT (SELECT count(*) FROM winners), a.head + (SELECT count(*) FROM winners) FROM account a",
    "SELECT a.id, a.email, a.created_at, (SELECT COUNT(*) FROM devices d WHERE d.account_id = a.id), "
    "(SELECT COUNT(*) FROM items i WHERE i.account_id = a.id) FROM accounts a ORDER BY a.email",
    "SELECT device_id, name, platform, created_at, last_seen_at, revoked_at FROM devices "
    "WHERE account_id = $1 ORDER BY created_at, device_id",
    "UPDATE devices SET revoked_at = COALESCE(revoked_at, $3) WHERE account_id = $1 AND device_id = $2",
    "DELETE FROM tokens WHERE account_id = $1 AND device_id = $2",
    "SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE",
    "DELETE FROM tokens WHERE account_id = $1",
    "DELETE FROM items WHERE account_id = $1",
    "DELETE FROM devices WHERE account_id = $1",
    "DELETE FROM accounts WHERE id = $1",
    // Whether every key (parallel arrays: scope, key, the window's start, the
    // allowance) has fewer failures inside its window than its allowance.
    "SELECT bool_and((SELECT count(*) FROM failed_attempts f WHERE f.scope = k.scope AND f.key = k.key "
    "AND f.at > k.since) < k.allowance) "
    "FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[]) AS k(scope, key, since, allowance)",
    // The keys' locks, taken in the order given (ascending, so that two attempts
    // never wait for each other), held until the transaction ends.
    "SELECT pg_advisory_xact_lock(k) FROM unnest($1::bigint[]) AS k",
    // Run after LockFailureKeys in the same transaction, so its snapshot sees every
    // failure recorded under those locks before: when every key is allowed (as in
    // FailuresAllowed), records a failure at $5 against each and drops the key's
    // failures that have left the window. Answers whether it recorded.
    "WITH k AS (SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[]) "
    "AS k(scope, key, since, allowance)), "
    "verdict AS (SELECT bool_and((SELECT count(*) FROM failed_attempts f WHERE f.scope = k.scope "
    "AND f.key = k.key AND f.at > k.since) < k.allowance) AS allowed FROM k), "
    "expired AS (DELETE FROM failed_attempts f USING k, verdict v WHERE v.allowed AND f.scope = k.scope "
    "AND f.key = k.key AND f.at <= k.since), "
    "recorded AS (INSERT INTO failed_attempts (scope, key, at) SELECT k.scope, k.key, $5 FROM k, verdict v "
    "WHERE v.allowed RETURNING 1) "
    "SELECT allowed FROM verdict",
    "DELETE FROM failed_attempts WHERE scope = $1 AND key = $2",
    "DELETE FROM failed_attempts WHERE scope = $1 AND at <= $2",
};

// clang-format on

} // namespace

const char* statementName(int statement) {
    static const std::array<std::string, StatementCount> names = [] {
        std::array<std::string, StatementCount> out;
        for (int i = 0; i < StatementCount; ++i)
            out[i] = "velmor_" + std::to_string(i);
        return out;
    }();
    return names[statement].c_str();
}

const char* statementText(int statement) {
    return kStatements[statement];
}

} // namespace velmor::server::pg
