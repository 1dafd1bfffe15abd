// The update check against a real velmor-server serving a releases folder, and the
// check's rules that only a scripted peer can provoke (statuses, redirects, content
// types, stalls). Then the controller's checkForUpdate and banner rules.
#include "common/errors.h"
#include "controller/app_controller.h"
#include "qt_printing.h"
#include "scripted_peer.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "sync/local_store.h"
#include "updates/update_service.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray manifest(const QString& version, const QString& platform = QStringLiteral("windows")) {
    return QStringLiteral(
               R"({"platforms":{"%1":{"version":"%2","url":"http://127.0.0.1:9/downloads/Velmor-%2.exe",)"
               R"("sha256":"00","notes":"Notes of %2","mandatory":false}}})")
        .arg(platform, version)
        .toUtf8();
}

class ReleasesServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.setReleasesDir(releases.path());
        started = server.start();
    }
    void publish(const QByteArray& text) { writeText(QDir(releases.path()).filePath("latest.json"), text); }
    void unpublish() { QFile::remove(QDir(releases.path()).filePath("latest.json")); }

    std::unique_ptr<AppController> controller(const QString& runningVersion, const QString& url = {}) {
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(storeDir.path());
        options.defaultServerUrl = url.isEmpty() ? server.baseUrl() : url;
        options.appVersion = [runningVersion] {
            return runningVersion;
        };
        options.updatePlatform = QStringLiteral("windows");
        return std::make_unique<AppController>(std::move(options));
    }

    QTemporaryDir releases;
    QTemporaryDir storeDir;
    ServerFixture server;
    bool started = false;
};

TEST_F(ReleasesServer, CheckReadsThePlatformEntryOrFindsNothing) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateService service(server.baseUrl() + "///");

    // Nothing published: the server answers 404.
    EXPECT_FALSE(awaitTask(service.check("windows")).has_value());

    publish(manifest("1.3.0"));
    const auto found = awaitTask(service.check("windows"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "1.3.0");
    EXPECT_EQ(found->url.toString(), "http://127.0.0.1:9/downloads/Velmor-1.3.0.exe");
    EXPECT_EQ(found->notes, "Notes of 1.3.0");
    EXPECT_FALSE(awaitTask(service.check("linux")).has_value()) << "no entry for the platform";

    for (const char* body : {"not json at all", "[1,2]", R"({"platforms":[]})",
                             R"({"platforms":{"windows":"1.3"}})", R"({"other":{}})", ""}) {
        publish(body);
        EXPECT_FALSE(awaitTask(service.check("windows")).has_value()) << body;
    }

    // A broken entry is a failure, not "no update".
    publish(R"({"platforms":{"windows":{"version":"1.3.0"}}})");
    try {
        awaitTask(service.check("windows"));
        ADD_FAILURE() << "an entry without a URL was accepted";
    } catch (const VelmorError& e) {
        EXPECT_STREQ(e.what(), "Update entry is missing a download URL");
    }
}

TEST_F(ReleasesServer, ControllerOffersOnlyNewerReleases) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    struct Case {
        const char* published;
        const char* running;
        bool offered;
    } cases[] = {{"1.3.0", "1.2.9", true},       {"1.10.0", "1.9.3", true}, {"1.2.0", "1.2", false},
                 {"1.2.0-beta", "1.2.0", false}, {"1.1.0", "1.2.0", false}, {"0.0.1", "0.0.0", true}};
    for (const Case& c : cases) {
        publish(manifest(c.published));
        auto ctl = controller(c.running);
        awaitTask(ctl->checkForUpdate());
        EXPECT_EQ(ctl->appVersion(), QString::fromUtf8(c.running));
        EXPECT_EQ(ctl->availableUpdate().has_value(), c.offered) << c.published << " over " << c.running;
        EXPECT_FALSE(ctl->updateError().has_value());
        EXPECT_FALSE(ctl->checkingForUpdate());
    }
}

TEST_F(ReleasesServer, BannerDismissalLastsUntilAnotherVersion) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    auto ctl = controller("1.0.0");
    publish(manifest("1.1.0"));
    awaitTask(ctl->checkForUpdate(true));
    ASSERT_TRUE(ctl->availableUpdate());
    EXPECT_FALSE(ctl->updateBannerDismissed());

    QSignalSpy spy(ctl.get(), &AppController::changed);
    ctl->dismissUpdateBanner();
    ctl->dismissUpdateBanner();
    EXPECT_TRUE(ctl->updateBannerDismissed());
    EXPECT_EQ(spy.count(), 1) << "a second dismissal changes nothing";

    awaitTask(ctl->checkForUpdate(true));
    EXPECT_TRUE(ctl->updateBannerDismissed()) << "same version: stays hidden";

    publish(manifest("1.2.0"));
    awaitTask(ctl->checkForUpdate(true));
    EXPECT_EQ(ctl->availableUpdate()->version, "1.2.0");
    EXPECT_FALSE(ctl->updateBannerDismissed()) << "a new version brings the banner back";

    // No newer release any more: the offer goes (and its dismissal with it).
    ctl->dismissUpdateBanner();
    unpublish();
    awaitTask(ctl->checkForUpdate(true));
    EXPECT_FALSE(ctl->availableUpdate());
    EXPECT_FALSE(ctl->updateBannerDismissed());
}

TEST_F(ReleasesServer, FailedChecksKeepTheOfferAndReportOnlyWhenAsked) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    auto ctl = controller("1.0.0");
    publish(manifest("1.1.0"));
    awaitTask(ctl->checkForUpdate());
    ASSERT_TRUE(ctl->availableUpdate());

    publish(R"({"platforms":{"windows":{"version":"1.2.0","url":""}}})");
    awaitTask(ctl->checkForUpdate(true));
    EXPECT_EQ(ctl->availableUpdate()->version, "1.1.0") << "a silent failure keeps the earlier offer";
    EXPECT_FALSE(ctl->updateError()) << "and shows nothing";

    awaitTask(ctl->checkForUpdate());
    EXPECT_EQ(ctl->updateError(), "Could not check for updates.");
    EXPECT_EQ(ctl->availableUpdate()->version, "1.1.0");

    awaitTask(ctl->checkForUpdate(true));
    EXPECT_EQ(ctl->updateError(), "Could not check for updates.")
        << "a silent failure leaves the earlier error";

    server.stop();
    awaitTask(ctl->checkForUpdate());
    EXPECT_EQ(ctl->updateError(), "Could not check for updates.") << "no connection";

    ASSERT_TRUE(server.restart());
    publish(manifest("1.1.0"));
    awaitTask(ctl->checkForUpdate(true));
    EXPECT_FALSE(ctl->updateError()) << "a successful check clears the error, silent or not";
}

TEST_F(ReleasesServer, ASecondCheckWhileOneRunsDoesNothing) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    // A peer that fails while `failing`, and otherwise holds each request until released.
    ScriptedPeer peer;
    std::atomic<bool> failing{true};
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    peer.server().Get("/v1/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
        if (failing) {
            res.status = 500;
            return;
        }
        ++requests;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.status = 404;
    });
    peer.start();
    auto ctl = controller("1.0.0", peer.url());
    awaitTask(ctl->checkForUpdate());
    ASSERT_EQ(ctl->updateError(), "Could not check for updates.");
    failing = false;

    auto first = ctl->checkForUpdate(true);
    ASSERT_TRUE(waitUntil([&] { return requests == 1; }));
    EXPECT_TRUE(ctl->checkingForUpdate());
    QSignalSpy spy(ctl.get(), &AppController::changed);
    awaitTask(ctl->checkForUpdate(false));
    EXPECT_EQ(spy.count(), 0) << "the second call returns at once";
    EXPECT_EQ(ctl->updateError(), "Could not check for updates.") << "and does not clear the error";
    release = true;
    awaitTask(std::move(first));
    EXPECT_FALSE(ctl->checkingForUpdate());
    EXPECT_EQ(requests, 1);
}

TEST(UpdateServiceRules, StatusesContentTypesRedirectsAndTimeLimits) {
    ScriptedPeer peer;
    const std::string entry = R"({"platforms":{"windows":{"version":"2.0.0","url":"https://e.test/s.exe"}}})";
    peer.server().Get("/text/v1/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(entry, "text/plain");
    });
    peer.server().Get("/vnd/v1/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(entry, "application/vnd.velmor+json; charset=utf-8");
    });
    peer.server().Get("/fail/v1/updates/latest", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(R"({"error":"unavailable"})", "application/json");
    });
    // /hop/N redirects N more times before answering.
    peer.server().Get(R"(/hop/(\d+)/v1/updates/latest)",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          const int left = std::stoi(req.matches[1]);
                          if (left == 0)
                              res.set_content(entry, "application/json");
                          else
                              res.set_redirect("/hop/" + std::to_string(left - 1) + "/v1/updates/latest");
                      });
    peer.server().Get("/slow/v1/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content(entry, "application/json");
    });
    peer.start();

    auto check = [&](const QString& prefix, UpdateService::Options options = {}) {
        UpdateService service(peer.url(prefix), options);
        return awaitTask(service.check("windows"));
    };
    EXPECT_FALSE(check("/text")) << "JSON served as text is not a JSON object";
    ASSERT_TRUE(check("/vnd"));
    EXPECT_EQ(check("/vnd")->version, "2.0.0");
    try {
        check("/fail");
        ADD_FAILURE() << "503 was not raised";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 503);
    }
    EXPECT_TRUE(check("/hop/5")) << "five redirects are followed";
    EXPECT_THROW(check("/hop/6"), ApiException) << "the sixth is not";

    UpdateService::Options quick;
    quick.receiveTimeoutMs = 300;
    try {
        check("/slow", quick);
        ADD_FAILURE() << "a stalled answer was waited for";
    } catch (const ApiException& e) {
        EXPECT_NE(QString::fromUtf8(e.what()).indexOf("no data arrived"), -1) << e.what();
    }
    EXPECT_TRUE(check("/slow")) << "within the default limit";
}

} // namespace
