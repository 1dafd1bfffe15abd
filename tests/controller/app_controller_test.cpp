// Start-up, locking and the other controller operations that need no server.
#include "common/json.h"
#include "controller/app_controller.h"
#include "controller/local_time.h"
#include "sync/local_store.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

using namespace velmor;

namespace {

// Loopback addresses only: initialize() starts a real update check against the URL.
const QString kDefault = QStringLiteral("https://127.0.0.1:9");

// Fixture for tests that run real stores on disk. The controller and both helpers use the same
// folder, one after the other: a test seeds the record before it starts a controller, and disposes
// of the controller before it reads the record back.
class ControllerTest : public ::testing::Test {
protected:
    std::unique_ptr<AppController> makeController() {
        AppController::Options options;
        options.store = std::make_unique<LocalStore>(dir.path());
        options.defaultServerUrl = kDefault;
        return std::make_unique<AppController>(std::move(options));
    }

    // Writes a meta record through a store of its own, as an earlier run would have.
    void seedMeta(const std::function<void(Json&)>& change) {
        LocalStore store(dir.path());
        store.open();
        store.updateMeta(change);
        store.close();
    }

    // Reads the record from disk through a fresh store, so a test sees what was really written and
    // not what a controller holds in memory.
    Json storedMeta() {
        LocalStore store(dir.path());
        store.open();
        return store.readMeta();
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty folder.
    // Controllers are locals of the test bodies and are destroyed before the folder is removed.
    QTemporaryDir dir;
};

} // namespace

// Plays two program runs on one folder: the first has to create and store a device id, the second
// has to pick up the same one.
TEST_F(ControllerTest, FirstStartCreatesAndKeepsDeviceId) {
    auto c = makeController();
    EXPECT_TRUE(c->initializing());
    QSignalSpy spy(c.get(), &AppController::changed);
    // waitFor runs an event loop until the coroutine has finished, so the checks below see the
    // state after start-up.
    QCoro::waitFor(c->initialize());
    EXPECT_FALSE(c->initializing());
    // At least one notification is required, not an exact number, so start-up may announce
    // intermediate steps without breaking the test.
    EXPECT_GE(spy.count(), 1);
    EXPECT_EQ(c->serverUrl(), kDefault);
    EXPECT_EQ(c->email(), "");
    EXPECT_FALSE(c->hasAccount());
    EXPECT_FALSE(c->storageError().has_value());
    ASSERT_TRUE(c->deviceId().has_value());
    EXPECT_EQ(QUuid::fromString(*c->deviceId()).version(), QUuid::Random);
    const QString first = *c->deviceId();
    // Ends the first run before the folder is opened again by storedMeta() and by the second
    // controller.
    c->dispose();

    EXPECT_EQ(storedMeta()["deviceId"], first.toStdString());
    auto again = makeController();
    QCoro::waitFor(again->initialize());
    EXPECT_EQ(again->deviceId(), first);
}

TEST_F(ControllerTest, RestoresRememberedFields) {
    seedMeta([](Json& m) {
        m["serverUrl"] = "https://127.0.0.2:9";
        m["email"] = "ann@example.test";
        m["hasAccount"] = true;
        m["deviceId"] = "d-1";
        m["lastSyncedAt"] = "2026-05-06T07:08:09.123";
    });
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    EXPECT_EQ(c->serverUrl(), "https://127.0.0.2:9");
    EXPECT_EQ(c->email(), "ann@example.test");
    EXPECT_TRUE(c->hasAccount());
    EXPECT_EQ(c->deviceId(), "d-1");
    ASSERT_TRUE(c->lastSyncedAt().has_value());
    // The stored text carries no zone, so it has to come back as local time, with its 123
    // milliseconds intact.
    EXPECT_EQ(*c->lastSyncedAt(), QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9, 123), Qt::LocalTime));
    EXPECT_FALSE(c->storageError().has_value());
}

// Unusable values here fall back quietly: a server URL of three spaces gives the default, the text
// "true" is not the boolean and so counts as no account, and an unreadable date gives none. None
// of them is a storage error, unlike the number in place of the email in the next test.
TEST_F(ControllerTest, IgnoresBlankServerUrlOddAccountFlagAndBadDate) {
    seedMeta([](Json& m) {
        m["serverUrl"] = "   ";
        m["hasAccount"] = "true";
        m["deviceId"] = "d-1";
        m["lastSyncedAt"] = "not a date";
    });
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    EXPECT_EQ(c->serverUrl(), kDefault);
    EXPECT_FALSE(c->hasAccount());
    EXPECT_FALSE(c->lastSyncedAt().has_value());
    EXPECT_FALSE(c->storageError().has_value());
}

// Pins down the order of reading: the server URL is taken over before the number 42 in place of
// the email stops the restore, and the failure does not undo it. Reading the email first would
// break the last check.
TEST_F(ControllerTest, WrongTypeInMetaIsAStorageErrorThatKeepsEarlierFields) {
    seedMeta([](Json& m) {
        m["serverUrl"] = "https://127.0.0.3:9";
        m["email"] = 42;
    });
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    EXPECT_FALSE(c->initializing());
    ASSERT_TRUE(c->storageError().has_value());
    EXPECT_TRUE(c->storageError()->startsWith("Could not open the local vault: ")) << c->storageError()->toStdString();
    EXPECT_EQ(c->serverUrl(), "https://127.0.0.3:9");
}

TEST_F(ControllerTest, UnopenableStoreStillEndsInitialization) {
    // A file where the store's folder should be: the folder cannot be created.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.filePath("blocked/velmor"));
    options.defaultServerUrl = kDefault;
    // Built by hand because makeController() always uses the fixture's own folder, which can be
    // opened.
    AppController c(std::move(options));
    QSignalSpy spy(&c, &AppController::changed);
    QCoro::waitFor(c.initialize());
    EXPECT_FALSE(c.initializing());
    EXPECT_GE(spy.count(), 1);
    ASSERT_TRUE(c.storageError().has_value());
    EXPECT_TRUE(c.storageError()->startsWith("Could not open the local vault: "));
}

TEST_F(ControllerTest, ClearErrorNotifiesOnlyWhenThereWasOne) {
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    // Attached after start-up, so its notifications are not counted and the expected number is
    // exactly 0.
    QSignalSpy spy(c.get(), &AppController::changed);
    c->clearError();
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ControllerTest, LockWhileLockedNotifiesAndKeepsRememberedFields) {
    seedMeta([](Json& m) {
        m["email"] = "ann@example.test";
        m["hasAccount"] = true;
        m["deviceId"] = "d-1";
    });
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    QSignalSpy spy(c.get(), &AppController::changed);
    c->lock();
    // lock() notifies even though nothing was unlocked, so listeners cannot take a notification as
    // proof of a change. The remembered email, account flag and device id must survive it.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(c->email(), "ann@example.test");
    EXPECT_TRUE(c->hasAccount());
    EXPECT_EQ(c->deviceId(), "d-1");
    EXPECT_FALSE(c->isUnlocked());
    EXPECT_TRUE(c->hosts().isEmpty());
}

// The second call finds the banner already dismissed and stays silent, so two calls give one
// notification. initialize() is not run here, which keeps start-up notifications out of the count.
TEST_F(ControllerTest, DismissUpdateBannerNotifiesOnce) {
    auto c = makeController();
    QSignalSpy spy(c.get(), &AppController::changed);
    c->dismissUpdateBanner();
    c->dismissUpdateBanner();
    EXPECT_TRUE(c->updateBannerDismissed());
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(ControllerTest, DisposeClosesTheStoreAndIsIdempotent) {
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    c->dispose();
    // Repeated on purpose: an owner may dispose of the controller explicitly and again while
    // shutting down, and the second call must do no harm.
    c->dispose();
    // The file is closed and complete: another store opens it and sees the device id.
    EXPECT_TRUE(storedMeta().contains("deviceId"));
}

// Which sign-ins count as switching to another account (and so erase the local vault
// first), and how many unsynced changes such a switch would lose. Email and server are
// compared as the sign-in normalises them.
TEST_F(ControllerTest, SignInSwitchesAccountOnlyForAnotherEmailOrServer) {
    seedMeta([](Json& m) {
        m["serverUrl"] = "http://localhost:9";
        m["email"] = "ann@example.test";
        m["hasAccount"] = true;
    });
    {
        // The enclosing block destroys this store before the controller opens the same folder.
        LocalStore store(dir.path());
        store.open();
        // Three items, two of them dirty: this is where the 2 expected below for every switching
        // sign-in comes from. The clean item shows that only unsynced changes are counted.
        for (const bool dirty : {true, false, true}) {
            StoredItem item;
            item.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            item.hlc = QStringLiteral("1700000000000-00000-d");
            item.dirty = dirty;
            store.putItem(item);
        }
    }
    auto c = makeController();
    QCoro::waitFor(c->initialize());
    const struct {
        const char* email;
        const char* server;
        bool switches;
    } cases[] = {
        {"ann@example.test", "http://localhost:9", false},
        {"  Ann@Example.TEST ", " http://localhost:9//", false},
        {"ann@example.test", "http://LocalHost:9", false},
        {"bob@example.test", "http://localhost:9", true},
        {"ann@example.test", "http://127.0.0.1:9", true},
        {"ann@example.test", "https://localhost:9", true},
        {"ann@example.test", "localhost:9", true}, // becomes https://localhost:9
    };
    for (const auto& k : cases) {
        const QString email = QString::fromUtf8(k.email);
        const QString server = QString::fromUtf8(k.server);
        EXPECT_EQ(c->signInSwitchesAccount(email, server), k.switches) << k.email << " on " << k.server;
        // A sign-in to the same account keeps the local vault, so it loses nothing even though two
        // items are unsynced.
        EXPECT_EQ(c->unsyncedChangesLostBySignIn(email, server), k.switches ? 2 : 0)
            << k.email << " on " << k.server;
    }

    // Without a remembered account nothing is switched away from.
    c->dispose();
    // Only the account flag is changed. The same sign-in as bob counted as a switch in the table
    // above, so the different answer below comes from the flag alone.
    seedMeta([](Json& m) { m["hasAccount"] = false; });
    auto fresh = makeController();
    QCoro::waitFor(fresh->initialize());
    EXPECT_FALSE(fresh->signInSwitchesAccount(QStringLiteral("bob@example.test"), QStringLiteral("http://localhost:9")));
    EXPECT_EQ(fresh->unsyncedChangesLostBySignIn(QStringLiteral("bob@example.test"), QStringLiteral("http://localhost:9")), 0);
}
