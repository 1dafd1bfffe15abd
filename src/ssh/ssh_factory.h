#pragma once
// Creates the platform's SSH session. There is one implementation, over libssh.

#include "ssh/ssh_session.h"

#include <memory>

namespace velmor {

class KnownHosts;

// A new session with no connection. Remembered host keys are kept in `knownHosts`, or
// in the app folder's known-hosts file when none is given.
std::unique_ptr<SshSession> createSshSession(std::shared_ptr<KnownHosts> knownHosts = {});

} // namespace velmor
