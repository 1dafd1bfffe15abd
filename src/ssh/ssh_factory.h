#pragma once
// Creates the platform's SSH session and SFTP client. There is one implementation of
// each, over libssh.

#include "ssh/sftp_client.h"
#include "ssh/ssh_session.h"

#include <memory>

namespace velmor {

class KnownHosts;

// A new session with no connection. Remembered host keys are kept in `knownHosts`, or
// in the app folder's known-hosts file when none is given.
std::unique_ptr<SshSession> createSshSession(std::shared_ptr<KnownHosts> knownHosts = {});

// A new SFTP client with no connection, on the same known hosts as sessions.
std::unique_ptr<SftpClient> createSftpClient(std::shared_ptr<KnownHosts> knownHosts = {});

} // namespace velmor
