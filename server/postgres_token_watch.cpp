#include "server/postgres_token_watch.h"

#include "server/storage.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velmor::server::pg {

TokenWatch::~TokenWatch() {
    if (_thread.joinable()) {
        _stopping = true;
        const char byte = 0;
        (void)::write(_wake[1], &byte, 1);
        _thread.join();
    }
    for (const int fd : _wake)
        if (fd >= 0)
            ::close(fd);
}

void TokenWatch::setWatcher(std::function<void(bool)> watcher) {
    const bool watching = static_cast<bool>(watcher);
    {
        std::lock_guard lock(_watcherMutex);
        _watcher = std::move(watcher);
    }
    if (watching && !_thread.joinable()) {
        if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw StorageError("cannot create the token watch");
        _thread = std::thread([this] { loop(); });
    }
}

void TokenWatch::tell(bool reliable) {
    std::lock_guard lock(_watcherMutex);
    if (_watcher)
        _watcher(reliable);
}

void TokenWatch::loop() {
    // Named after the process, so an operator can tell the watches apart.
    const std::string name = "velmor-server " + std::to_string(::getpid()) + " token watch";
    const char* keywords[] = {
        "dbname",           "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
        "application_name", nullptr};
    const char* values[] = {_location.c_str(), "1", "10", "5", "3", name.c_str(), nullptr};
    while (!_stopping) {
        PGconn* conn = PQconnectdbParams(keywords, values, 1);
        if (PQstatus(conn) == CONNECTION_OK) {
            PQsetNoticeProcessor(
                conn, [](void*, const char*) {}, nullptr);
            const std::string listen = std::string("LISTEN ") + kTokenChannel;
            PGresult* r = PQexec(conn, listen.c_str());
            const bool listening = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (listening) {
                tell(true);
                follow(conn);
            }
        }
        PQfinish(conn);
        tell(false);
        if (!_stopping)
            waitForWake(1000);
    }
}

void TokenWatch::follow(PGconn* conn) {
    while (!_stopping) {
        pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (PQconsumeInput(conn) != 1 || PQstatus(conn) != CONNECTION_OK)
            return;
        bool announced = false;
        while (PGnotify* note = PQnotifies(conn)) {
            PQfreemem(note);
            announced = true;
        }
        if (announced)
            tell(true);
    }
}

void TokenWatch::waitForWake(int millis) {
    pollfd fd{_wake[0], POLLIN, 0};
    (void)::poll(&fd, 1, millis);
}

} // namespace velmor::server::pg
