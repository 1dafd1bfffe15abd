// Accounts, sign-in, devices, bearer tokens and the administration commands of the
// PostgreSQL engine. Account creation, sign-in, revocation and account deletion are
// one transaction each. A revocation, an account deletion and every token deletion
// announce themselves on the token channel in their transaction, so every process
// drops what it keeps in memory of those tokens.

#include "server/postgres_engine.h"

namespace velmor::server::pg {

bool PostgresStorage::createAccount(const NewAccount& a, const DeviceInfo& device,
                                    const std::string& tokenHash, std::int64_t now) {
    return run([&](Connection& c) {
        Transaction tx(c);
        const Result inserted =
            c.run(InsertAccount, {a.id, a.email, a.authSalt, a.authHash, a.kdfJson, a.wrappedKey.cipher,
                                  a.wrappedKey.nonce, a.wrappedKey.mac, now});
        if (inserted.affected() == 0)
            return false;
        c.run(UpsertDevice, {a.id, device.id, device.name, device.platform, now});
        c.run(InsertToken, {tokenHash, a.id, device.id, now});
        tx.commit();
        return true;
    });
}

std::optional<AccountRecord> PostgresStorage::findAccountByEmail(const std::string& email) {
    return run([&](Connection& c) -> std::optional<AccountRecord> {
        const Result r = c.run(FindAccount, {email});
        if (r.rows() == 0)
            return std::nullopt;
        return AccountRecord{r.text(0, 0),   r.text(0, 1),
                             r.text(0, 2),   r.text(0, 3),
                             r.text(0, 4),   WrappedKey{r.text(0, 5), r.text(0, 6), r.text(0, 7)},
                             r.integer(0, 8)};
    });
}

SignInOutcome PostgresStorage::signIn(const std::string& accountId, const DeviceInfo& device,
                                      const std::string& tokenHash, std::int64_t now) {
    return run([&](Connection& c) {
        Transaction tx(c);
        // Keeps a concurrent account deletion out until this sign-in has committed.
        if (c.run(AccountKeyShare, {accountId}).rows() == 0)
            return SignInOutcome::AccountGone;
        const Result known = c.run(DeviceForUpdate, {accountId, device.id});
        if (known.rows() > 0 && !known.isNull(0, 0))
            return SignInOutcome::DeviceRevoked;
        c.run(UpsertDevice, {accountId, device.id, device.name, device.platform, now});
        c.run(InsertToken, {tokenHash, accountId, device.id, now});
        tx.commit();
        return SignInOutcome::Ok;
    });
}

void PostgresStorage::touchToken(const std::string& tokenHash, std::int64_t now) {
    run([&](Connection& c) { c.run(TouchToken, {tokenHash, now}); });
}

// Tokens deleted here were found expired or revoked; announcing it keeps every
// process's memory of them in step with the table.
void PostgresStorage::deleteToken(const std::string& tokenHash) {
    run([&](Connection& c) {
        if (c.run(DeleteToken, {tokenHash}).affected() > 0)
            c.exec(kNotifyTokens);
    });
}

std::int64_t PostgresStorage::deleteIdleTokens(std::int64_t cutoff) {
    return run([&](Connection& c) {
        const std::int64_t deleted = c.run(DeleteIdleTokens, {cutoff}).affected();
        if (deleted > 0)
            c.exec(kNotifyTokens);
        return deleted;
    });
}

std::vector<AccountSummary> PostgresStorage::listAccounts() {
    return run([&](Connection& c) {
        const Result r = c.run(ListAccounts, {});
        std::vector<AccountSummary> out;
        for (int i = 0; i < r.rows(); ++i)
            out.push_back(AccountSummary{r.text(i, 0), r.text(i, 1), r.integer(i, 2), r.integer(i, 3),
                                         r.integer(i, 4)});
        return out;
    });
}

std::vector<DeviceRecord> PostgresStorage::listDevices(const std::string& accountId) {
    return run([&](Connection& c) {
        const Result r = c.run(ListDevices, {accountId});
        std::vector<DeviceRecord> out;
        for (int i = 0; i < r.rows(); ++i) {
            DeviceRecord d{r.text(i, 0),    r.text(i, 1),    r.text(i, 2),
                           r.integer(i, 3), r.integer(i, 4), std::nullopt};
            if (!r.isNull(i, 5))
                d.revokedAt = r.integer(i, 5);
            out.push_back(std::move(d));
        }
        return out;
    });
}

bool PostgresStorage::revokeDevice(const std::string& accountId, const std::string& deviceId,
                                   std::int64_t now) {
    return run([&](Connection& c) {
        Transaction tx(c);
        if (c.run(RevokeDevice, {accountId, deviceId, now}).affected() == 0)
            return false;
        c.run(DeleteDeviceTokens, {accountId, deviceId});
        c.exec(kNotifyTokens);
        tx.commit();
        return true;
    });
}

bool PostgresStorage::deleteAccount(const std::string& accountId) {
    return run([&](Connection& c) {
        Transaction tx(c);
        if (c.run(LockAccount, {accountId}).rows() == 0)
            return false;
        c.run(DeleteAccountTokens, {accountId});
        c.run(DeleteAccountItems, {accountId});
        c.run(DeleteAccountDevices, {accountId});
        c.run(DeleteAccountRow, {accountId});
        c.exec(kNotifyTokens);
        tx.commit();
        return true;
    });
}

} // namespace velmor::server::pg
