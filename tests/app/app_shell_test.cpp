// The root window: first-screen selection and screens opened above the first one.
#include "app/velmor_app.h"
#include "controller/app_controller.h"
#include "support/wait.h"
#include "sync/local_store.h"
#include "ui/elements/screen_stack.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>

using namespace velmor;
using velmor::test::waitUntil;

namespace {

// Builds a controller whose store lives in `folder`, so each test works on its own temporary
// folder. The options own the store through a unique_ptr and therefore have to be moved, not
// copied.
std::unique_ptr<AppController> controllerIn(const QString& folder) {
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(folder);
    // Start-up runs an update check: point it at a closed loopback port.
    options.defaultServerUrl = QStringLiteral("http://127.0.0.1:9");
    return std::make_unique<AppController>(std::move(options));
}

} // namespace

TEST(AppShell, SplashGivesWayToLockScreen) {
    QTemporaryDir dir;
    VelmorApp app(controllerIn(dir.path()));
    EXPECT_EQ(app.windowTitle(), "Velmor");
    // Checked before anything waits: start-up has not finished at this point, so the splash must
    // still be showing. The kind and the widget's object name are compared separately, so a state
    // change without the matching screen would fail.
    EXPECT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Splash);
    EXPECT_EQ(app.stack().firstScreen()->objectName(), "splashScreen");
    ASSERT_TRUE(waitUntil([&] { return !app.controller().initializing(); }));
    EXPECT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Lock);
    EXPECT_EQ(app.stack().firstScreen()->objectName(), "lockScreen");
}

TEST(AppShell, StorageFailureStillReachesTheLockScreen) {
    QTemporaryDir dir;
    // An empty plain file takes the name "blocked", so the folder "blocked/velmor" cannot be
    // created beneath it. This makes the store fail without relying on file permissions.
    QFile blocker(dir.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    VelmorApp app(controllerIn(dir.filePath("blocked/velmor")));
    ASSERT_TRUE(waitUntil([&] { return !app.controller().initializing(); }));
    EXPECT_EQ(app.firstScreenKind(), VelmorApp::FirstScreen::Lock);
    // The failure must be kept for display as well: reaching the lock screen alone would not show
    // that the store had failed.
    EXPECT_TRUE(app.controller().storageError().has_value());
}

TEST(AppShell, NotificationsWithoutALockTransitionCloseNothing) {
    QTemporaryDir dir;
    VelmorApp app(controllerIn(dir.path()));
    ASSERT_TRUE(waitUntil([&] { return !app.controller().initializing(); }));
    // Guarded pointers turn null when their widget is deleted, so the checks below can tell a
    // surviving screen from a destroyed one without touching freed memory.
    QPointer<QWidget> first = app.stack().firstScreen();
    QPointer<QWidget> above = new QLabel(QStringLiteral("on top"));
    app.stack().push(above);
    app.controller().lock(); // locked -> locked: no transition
    app.controller().dismissUpdateBanner();
    // The condition is never true, so this simply waits out 50 ms. A screen closed with delayed
    // deletion would be gone by then, whereas checking at once could miss it.
    waitUntil([] { return false; }, 50);
    EXPECT_TRUE(above);
    // The depth counts only screens above the first: one was pushed, so it is 1, not 2.
    EXPECT_EQ(app.stack().depth(), 1);
    // The lock screen keeps its state: it is not rebuilt on notifications.
    EXPECT_EQ(app.stack().firstScreen(), first.data());
}

// Follows the depth through a whole sequence: two pushes give 2, closing the first screen leaves
// 2, closing b uncovers a, and closing the rest gives 0 with the first screen on top again.
TEST(ScreenStack, ClosingKeepsTheFirstScreen) {
    ui::ScreenStack stack;
    auto* first = new QLabel(QStringLiteral("first"));
    stack.setFirstScreen(first);
    QPointer<QWidget> a = new QLabel(QStringLiteral("a"));
    QPointer<QWidget> b = new QLabel(QStringLiteral("b"));
    stack.push(a);
    stack.push(b);
    EXPECT_EQ(stack.top(), b.data());
    stack.close(first); // never closes the first screen
    EXPECT_EQ(stack.depth(), 2);
    stack.close(b);
    EXPECT_EQ(stack.top(), a.data());
    stack.closeAllAboveFirst();
    EXPECT_EQ(stack.depth(), 0);
    EXPECT_EQ(stack.top(), first);
    // Closed screens may be deleted a little later, so the test allows up to a second. The wait's
    // result is ignored because the two checks after it show which screen survived.
    waitUntil([&] { return a.isNull() && b.isNull(); }, 1000);
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
    // Replacing the first screen leaves screens above it in place.
    QPointer<QWidget> c = new QLabel(QStringLiteral("c"));
    stack.push(c);
    stack.setFirstScreen(new QLabel(QStringLiteral("second first")));
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(stack.top(), c.data());
}
