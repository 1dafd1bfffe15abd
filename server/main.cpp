// velmor-server: serves the sync API until SIGTERM or SIGINT, or runs one admin
// command. See `velmor-server --help`.

#include "server/admin.h"
#include "server/clock.h"
#include "server/http_api.h"
#include "server/log.h"
#include "server/options.h"
#include "server/postgres_storage.h"
#include "server/storage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace velmor::server;

namespace {

std::string describeDatabase(const Storage& storage, const std::string& location) {
    if (storage.engine() == "postgresql")
        return "postgresql database " + redactLocation(location);
    std::error_code error;
    const auto absolute = std::filesystem::absolute(location, error);
    return "sqlite database " + (error ? location : absolute.string());
}

int serve(const ServerOptions& options) {
    Log log(stderr, options.accessLog);

    // Signals are taken by one watcher thread; every other thread, including the
    // request threads created later, inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Storage> storage;
    std::unique_ptr<SyncServer> server;
    SystemClock clock;
    try {
        storage =
            openStorage(StorageOptions{options.database, static_cast<std::size_t>(options.threads), true});
        server = std::make_unique<SyncServer>(options, *storage, clock, log);
        server->bind();
    } catch (const std::exception& e) {
        log.error(e.what());
        return 1;
    }
    log.info(versionText() + " using " + describeDatabase(*storage, options.database) + ", releases " +
             (options.releases ? options.releases->string() : std::string("none")) + ", " +
             std::to_string(options.threads) + " threads");

    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> deadline;
        for (;;) {
            int received = 0;
            if (deadline) {
                // Draining: wait for the server to finish, a second signal, or the deadline.
                const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
                const timespec wait{static_cast<time_t>(seconds.count()),
                                    static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
                received = sigtimedwait(&stopSignals, nullptr, &wait);
                if (finished)
                    return;
                if (received < 0) {
                    if (errno == EINTR)
                        continue;
                    // Requests still unanswered now belong to clients that stall;
                    // every write is one transaction, so exiting loses none that was
                    // answered.
                    log.error("requests still in progress after the drain timeout: exiting without them");
                    _exit(1);
                }
                // A second signal: the operator does not want to wait.
                log.info("second stop signal: exiting at once");
                _exit(1);
            }
            if (sigwait(&stopSignals, &received) != 0 || finished)
                return;
            log.info(std::string("received ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
                     ": answering the connections already accepted");
            deadline = Clock::now() + std::chrono::milliseconds(options.drainMillis);
            server->stop();
        }
    });

    std::cout << "velmor-server listening on " << server->url() << std::endl;
    server->run();
    finished = true;
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    server.reset();
    storage.reset();
    log.info("stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line;
    try {
        line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "velmor-server: " << e.what() << "\nRun velmor-server --help for the options.\n";
        return 2;
    }
    switch (line.mode) {
    case CommandLine::Mode::Help:
        std::cout << usageText();
        return 0;
    case CommandLine::Mode::Version:
        std::cout << versionText() << "\n";
        return 0;
    case CommandLine::Mode::Admin:
        if (line.admin == AdminCommand::PublishRelease)
            return runPublishRelease(line, std::cout, std::cerr);
        try {
            auto storage = openStorage(StorageOptions{line.options.database, 1, false});
            return runAdminCommand(line, *storage, SystemClock().nowMillis(), std::cout, std::cerr);
        } catch (const std::exception& e) {
            std::cerr << "velmor-server: " << e.what() << "\n";
            return 1;
        }
    case CommandLine::Mode::Serve:
        break;
    }
    return serve(line.options);
}
