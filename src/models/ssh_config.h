#pragma once
// Reads an OpenSSH client configuration file (normally ~/.ssh/config) for importing its
// hosts into the vault. Only what a vault host can hold is taken: HostName, User,
// Port, ProxyJump, LocalForward, RemoteForward, DynamicForward and IdentityFile;
// every other keyword is passed over.
//
// Every concrete name of a `Host` line (no "*" or "?", not negated with "!") becomes
// one entry; its settings are gathered as ssh does: from every `Host` block that
// matches the name, patterns included, the first value of a keyword winning (the
// forwards and identity files add up). Blocks of patterns only give no entry of their
// own. `Match` blocks are skipped, with a note saying where. `Include` reads the
// named files (relative to the folder of ~/.ssh, globs allowed) in place. Nothing here
// touches the vault or the network; a file that cannot be read gives a note and is
// otherwise skipped.
//
// The files are the user's but are read as untrusted text: only regular files are
// opened (never waiting on a FIFO or a device), a file that includes itself (by its
// canonical path, directly or further down) is read once, lines are taken whole
// however long, and reading stops with an error, importing nothing, when Include goes
// deeper than 16 files or everything read holds more than 4 MiB. Reading blocks on
// the file system: call it off the UI thread.

#include "models/host.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace velmor {

struct SshConfigHost {
    QString alias;        // the name of the Host line
    QString hostName;     // HostName, or the alias when none is set
    QString user;         // User; empty when none
    qint64 port = 22;     // Port
    QString proxyJump;    // ProxyJump as written ("none" is dropped)
    QList<PortForward> forwards;
    QStringList identityFiles; // IdentityFile paths, "~" expanded
    QString source;            // file and line of the Host line, for the preview
};

struct SshConfigImport {
    QList<SshConfigHost> hosts; // in the order of their Host lines
    QStringList notes;          // what was skipped and why, one sentence each
    // Reading stopped (the sentence says why); there are then no hosts and no notes.
    std::optional<QString> error;
};

// Reads `path`. `home` is what "~" stands for; relative Include paths are taken in
// `home`/.ssh, as ssh does for the user's file.
SshConfigImport readSshConfig(const QString& path, const QString& home);

// Whether `name` matches one ssh pattern ("*" any run, "?" one character; case-
// insensitive as ssh compares host names).
bool sshPatternMatches(const QString& pattern, const QString& name);

} // namespace velmor
