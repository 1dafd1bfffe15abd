#pragma once
// Pool threads outlive the tasks that run on them, and may outlive OpenSSL's own
// clean-up at exit. A task that uses OpenSSL on a pool thread holds one of these, so
// the thread's OpenSSL state (error queue, random generators) is given back when the
// task ends. Only for pool-thread tasks: the UI thread keeps its state for its lifetime.

#include <openssl/crypto.h>

namespace velmor {

struct OpenSslThreadRelease {
    OpenSslThreadRelease() = default;
    OpenSslThreadRelease(const OpenSslThreadRelease&) = delete;
    OpenSslThreadRelease& operator=(const OpenSslThreadRelease&) = delete;
    ~OpenSslThreadRelease() { OPENSSL_thread_stop(); }
};

} // namespace velmor
