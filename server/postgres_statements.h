#pragma once
// Every statement the PostgreSQL engine runs by name: the enum that names them and
// their SQL text. Each pooled connection prepares all of them once (see
// pg::Connection); a statement is then sent by its name, with its parameters as text.
//
// Parameters are always bound, never spliced into the text. Statements that work on
// the feed on behalf of a bearer token confirm in the same statement that the token
// still stands for the account (see Storage).

namespace velmor::server::pg {

enum Statement : int {
    FindAccount,
    InsertAccount,
    AccountKeyShare,
    DeviceForUpdate,
    UpsertDevice,
    InsertToken,
    FindToken,
    FindTokens,
    FindHead,
    FindHeads,
    TouchToken,
    DeleteToken,
    DeleteIdleTokens,
    ItemsAfter,
    LockAccountHead,
    PushItems,
    ListAccounts,
    ListDevices,
    RevokeDevice,
    DeleteDeviceTokens,
    LockAccount,
    DeleteAccountTokens,
    DeleteAccountItems,
    DeleteAccountDevices,
    DeleteAccountRow,
    FailuresAllowed,
    LockFailureKeys,
    RecordFailures,
    ForgetFailures,
    SweepFailures,
    StatementCount
};

// The name the statement is prepared under on every connection.
const char* statementName(int statement);
// Its SQL text.
const char* statementText(int statement);

} // namespace velmor::server::pg
