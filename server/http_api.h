#pragma once
// The HTTP front of the sync service: routes, request checking, JSON answers, the
// release manifest and installer downloads, over cpp-httplib (HTTP, or HTTPS with a
// certificate and key).
//
// Lifecycle: construct, bind() (the socket listens from then on; connections wait in
// the backlog), run() on one thread until stop() is called from any thread (a signal
// watcher, a test). stop() closes the listening socket at once, so no connection is
// accepted after it (one the system had not yet handed over is refused); every
// connection accepted before it, whether a worker serves it or it waits for one, is
// still read and answered, and answers given from then on close their connection.
// run() returns once all of them have been answered (or have gone), so the storage
// can then be closed with nothing half-written. How long that may take is the
// caller's to bound (see --drain-timeout).
//
// Answers: JSON objects; refusals are {"error": code} with the status of the
// refusal. Request bodies larger than the configured maximum, bodies that are not
// the expected JSON, and values of the wrong type or size are refused with 400
// invalid_request before anything is stored. Every answer states that maximum in
// the header Velmor-Max-Body (decimal bytes), so clients can size their pushes.

#include "server/clock.h"
#include "server/log.h"
#include "server/options.h"
#include "server/releases.h"
#include "server/storage.h"
#include "server/sync_service.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace velmor::server {

// Size limits of what a push may carry.
struct ItemLimits {
    std::size_t maxItemsPerPush = 1000;
    std::size_t maxIdBytes = 128;
    std::size_t maxTypeBytes = 32;
    std::size_t maxCipherBytes = 128u << 10;
    std::size_t maxNonceBytes = 256;
    std::size_t maxMacBytes = 256;
    std::size_t maxHlcBytes = 256;
};

class SyncServer {
public:
    // Borrows storage, clock and log, which must outlive the server. Throws
    // std::runtime_error when the TLS certificate or key cannot be loaded.
    SyncServer(const ServerOptions& options, Storage& storage, const Clock& clock, Log& log,
               ServiceSettings settings = {});
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Binds and listens on the configured address; returns the port (the chosen one
    // when the configured port is 0). Throws std::runtime_error when it cannot.
    int bind();
    // Serves until stop(); see the lifecycle above.
    void run();
    // Thread-safe; also safe before run() has started.
    void stop();

    // "http://127.0.0.1:8080" (https with TLS); valid after bind().
    std::string url() const;
    bool tls() const { return !_options.tlsCert.empty(); }

private:
    void installRoutes();

    ServerOptions _options;
    Log& _log;
    Storage& _storage;
    SyncService _service;
    Releases _releases;
    ItemLimits _limits;
    void closeListener();

    std::unique_ptr<httplib::Server> _http;
    // The listening socket as httplib holds it (see bind()).
    std::function<int()> _listeningSocket;
    int _port = 0;
    std::mutex _runMutex;
    // A second descriptor of the listening socket, so stop() can shut it down without
    // touching httplib's descriptor, which httplib closes itself. -1 once closed.
    int _listener = -1;
    bool _stopRequested = false;
    std::atomic<bool> _draining{false};
};

} // namespace velmor::server
