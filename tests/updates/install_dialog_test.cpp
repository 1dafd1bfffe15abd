// The install dialog driven through its widgets, with a scripted installation; then
// the whole path on screen: a release published with the release tool, found by a
// client at an older version, offered in the vault screen's banner, installed from
// the dialog, and the verified file kept.
#include "common/errors.h"
#include "controller/app_controller.h"
#include "published_release.h"
#include "qt_printing.h"
#include "screens/screen_harness.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "sync/local_store.h"
#include "ui/elements/banners.h"
#include "ui/elements/install_update_dialog.h"
#include "ui/screens/vault_screen.h"

#include <QApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using velmor::ui::InstallDialogOptions;
using velmor::ui::InstallUpdateDialog;

namespace {

// An installation the test steps through: it reports progress through `progress`
// and ends when `finish` is set, failing with `failure` when there is one.
struct ScriptedInstall {
    // Filled in by runScripted when the dialog starts an installation, so a test waits for
    // `started` before it calls this.
    InstallProgress progress;
    // True from the moment a run begins until it has seen `finish`; TearDown reads it to learn
    // whether a coroutine still holds a pointer to this struct.
    bool started = false;
    // Used up by the run that sees it: runScripted sets it back to false, so a second attempt
    // waits again instead of ending at once.
    bool finish = false;
    // Stays set after a failed run; a test that wants the next attempt to succeed resets it.
    std::optional<QString> failure;
    InstallResult result;
    int runs = 0;
};

// Polls `finish` through a raw pointer, so the script must outlive the coroutine. Each sleep hands
// control back to the event loop, which lets the test click, report progress and look at the
// dialog while the installation is pending.
QCoro::Task<InstallResult> runScripted(ScriptedInstall* script, InstallProgress progress) {
    script->progress = std::move(progress);
    script->started = true;
    ++script->runs;
    while (!script->finish)
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    // Both flags go back before the throw or the return, so a failed run leaves the script as
    // ready for a retry as a successful one.
    script->finish = false;
    script->started = false;
    if (script->failure)
        throw VelmorError(*script->failure);
    co_return script->result;
}

// The default notes carry leading spaces and a trailing newline, while the dialog is expected to
// show "Faster sync.", so the trimming is tested too. Checksum and signature stay unset because
// runScripted never receives the release.
UpdateInfo release(const char* notes = "  Faster sync.\n") {
    UpdateInfo info;
    info.version = "1.4.0";
    info.url = QUrl("https://e.test/downloads/Velmor-Setup-1.4.0.exe");
    info.notes = QString::fromUtf8(notes);
    return info;
}

class InstallDialogTest : public ::testing::Test {
protected:
    InstallDialogTest() { applyThemeOnce(); }

    // The callbacks capture the fixture, and the caller owns the dialog. A dialog local to a test
    // body is destroyed before TearDown runs, possibly with its installation still pending.
    std::unique_ptr<InstallUpdateDialog> makeDialog(UpdateInfo info = release(),
                                                    InstallHandOver handOver = InstallHandOver::ApplyScript) {
        InstallDialogOptions options;
        options.handOver = handOver;
        options.install = [this](UpdateInfo, InstallProgress p) {
            return runScripted(&script, std::move(p));
        };
        options.openFolder = [this](const QString& folder) {
            opened.append(folder);
        };
        auto dialog = std::make_unique<InstallUpdateDialog>(std::move(info), std::move(options));
        dialog->show();
        return dialog;
    }

    // A scripted installation still waiting would outlive the fixture it reads.
    void TearDown() override {
        // Releases the coroutine and then keeps the event loop turning until it has woken, since
        // setting `finish` alone does not resume it.
        if (script.started) {
            script.finish = true;
            waitUntil([&] { return !script.started; });
        }
    }

    ScriptedInstall script;
    QStringList opened;
};

// 0.425 is 42.5 percent and must give 43, where rounding halves to even would give 42. 0.145 is
// stored as a double slightly below its decimal value, so multiplying by 100 lands just under
// 14.5, yet 15 is expected. 0.9949 stays at 99.
TEST(InstallDialogText, ProgressRoundsHalvesUp) {
    struct Case {
        std::optional<double> fraction;
        const char* text;
    } cases[] = {{std::nullopt, "Preparing download\u2026"},
                 {0.0, "Downloading 0%\u2026"},
                 {0.425, "Downloading 43%\u2026"},
                 {0.145, "Downloading 15%\u2026"},
                 {0.004, "Downloading 0%\u2026"},
                 {0.005, "Downloading 1%\u2026"},
                 {0.9949, "Downloading 99%\u2026"},
                 {1.0, "Downloading 100%\u2026"}};
    for (const Case& c : cases)
        EXPECT_EQ(InstallUpdateDialog::progressText(c.fraction), QString::fromUtf8(c.text))
            << (c.fraction ? *c.fraction : -1);
}

TEST_F(InstallDialogTest, ShowsTheReleaseAndDisablesEverythingWhileInstalling) {
    auto dialog = makeDialog();
    EXPECT_EQ(dialog->windowTitle(), "Install Velmor 1.4.0?");
    auto* notes = dialog->findChild<QLabel*>("releaseNotes");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->text(), "Faster sync.");
    EXPECT_FALSE(dialog->progressBar()->isVisible());
    EXPECT_FALSE(dialog->errorLabel()->isVisible());
    // The note is found by its exact text among all labels of the dialog; one visible match is
    // enough. It belongs to the ApplyScript hand-over, makeDialog's default.
    bool noteShown = false;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        noteShown |=
            label->isVisible() &&
            label->text() == "Velmor will close, install the update and reopen. Save any open work first.";
    EXPECT_TRUE(noteShown);

    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    // The click only sets the installation going; the state below is checked once runScripted has
    // really begun and stored the progress callback.
    ASSERT_TRUE(waitUntil([&] { return script.started; }));
    EXPECT_TRUE(dialog->installing());
    EXPECT_FALSE(dialog->installButton()->isEnabled());
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    EXPECT_TRUE(dialog->progressBar()->isVisible());
    // Qt draws a bar whose minimum and maximum are both 0 as a busy indicator, hence the check on
    // the maximum and not on the value.
    EXPECT_EQ(dialog->progressBar()->maximum(), 0) << "moves without a value until the size is known";
    EXPECT_EQ(dialog->progressLabel()->text(), "Preparing download\u2026");

    // Escape and the close button do nothing while a download runs.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());

    // The bar counts in thousandths, so 0.425 becomes 425, while the label rounds the same
    // fraction to 43%. The script is left running here and TearDown ends it.
    script.progress(0.425);
    EXPECT_EQ(dialog->progressLabel()->text(), "Downloading 43%\u2026");
    EXPECT_GT(dialog->progressBar()->maximum(), 0);
    EXPECT_EQ(dialog->progressBar()->value(), 425);
}

TEST_F(InstallDialogTest, FailureIsShownInRedAndInstallCanBeRetried) {
    auto dialog = makeDialog(release(""));
    EXPECT_FALSE(dialog->findChild<QLabel*>("releaseNotes")) << "blank notes are not shown";
    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return script.started; }));
    script.progress(0.5);
    script.failure = "The downloaded installer failed its checksum.";
    script.finish = true;
    // Waits on the dialog rather than on the script: `started` drops before the exception is
    // thrown, so the dialog may not have handled the error yet at that point.
    ASSERT_TRUE(waitUntil([&] { return !dialog->installing(); }));
    EXPECT_EQ(dialog->error(), "The downloaded installer failed its checksum.");
    EXPECT_TRUE(dialog->errorLabel()->isVisible());
    EXPECT_EQ(dialog->errorLabel()->text(), "The downloaded installer failed its checksum.");
    EXPECT_TRUE(dialog->errorLabel()->styleSheet().contains(ui::css(ui::colors::error)));
    EXPECT_TRUE(dialog->installButton()->isEnabled());
    EXPECT_TRUE(dialog->cancelButton()->isEnabled());
    EXPECT_FALSE(dialog->progressBar()->isVisible());

    // A second attempt clears the error and keeps the last progress until new arrives.
    script.failure.reset();
    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    // The failed run cleared `started`, so this wait can only be satisfied by the second run.
    ASSERT_TRUE(waitUntil([&] { return script.started; }));
    EXPECT_FALSE(dialog->errorLabel()->isVisible());
    EXPECT_EQ(dialog->progressLabel()->text(), "Downloading 50%\u2026");
    EXPECT_EQ(script.runs, 2);

    // Handed over (on Windows the program has ended by now): the dialog closes.
    script.result.handedOver = true;
    // The result is copied when the coroutine returns, so `handedOver` has to be set before the
    // event loop gets to run again.
    script.finish = true;
    ASSERT_TRUE(waitUntil([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(InstallDialogTest, KeptInstallerIsShownAndItsFolderOpened) {
    auto dialog = makeDialog(release(), InstallHandOver::KeepVerifiedInstaller);
    // Nothing exists at these paths; they are plain data that the dialog has to show and pass on
    // to `openFolder`.
    script.result.folder = "/tmp/velmor-update-AbC123";
    script.result.installerPath = "/tmp/velmor-update-AbC123/velmor_1.4.0_amd64.deb";
    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return script.started; }));
    script.finish = true;
    ASSERT_TRUE(waitUntil([&] { return dialog->kept().has_value(); }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->keptLabel()->isVisible());
    EXPECT_TRUE(dialog->keptLabel()->text().contains("/tmp/velmor-update-AbC123/velmor_1.4.0_amd64.deb"));
    EXPECT_EQ(opened, QStringList{"/tmp/velmor-update-AbC123"});
    // With the installer kept there is nothing left to start, so the install button goes and the
    // cancel button becomes the way out.
    EXPECT_FALSE(dialog->installButton()->isVisible());
    EXPECT_EQ(dialog->cancelButton()->text(), "Close");
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
}

// Built by hand because the parent owns this dialog; the unique_ptr from makeDialog would delete
// it a second time.
TEST_F(InstallDialogTest, ClosingTheParentMidwayLeavesTheDialogAlone) {
    auto parent = std::make_unique<QWidget>();
    InstallDialogOptions options;
    options.install = [this](UpdateInfo, InstallProgress p) {
        return runScripted(&script, std::move(p));
    };
    options.openFolder = [this](const QString& folder) {
        opened.append(folder);
    };
    // QPointer turns null when the object is deleted, which is how the test sees that the dialog
    // went with its parent.
    QPointer<InstallUpdateDialog> dialog = new InstallUpdateDialog(release(), options, parent.get());
    dialog->show();
    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return script.started; }));
    InstallProgress progress = script.progress;
    // Deletes the dialog while runScripted is suspended inside its sleep, so both the progress
    // callback and the pending result outlive their receiver.
    parent.reset();
    EXPECT_TRUE(dialog.isNull());
    progress(0.7); // must not touch the dead dialog
    script.failure = "late failure";
    script.finish = true;
    // Many times the 2 ms poll, so the coroutine wakes, sees `finish` and throws while the test is
    // still running, with the dialog already gone.
    spin(50);
}

// From the release tool to the verified file, through the screens.
TEST(UpdatesOnScreen, BannerDialogVerifiedFile) {
    // One mebibyte plus a distinct tail, so a file that lost its last bytes would not compare
    // equal.
    PublishedRelease published(QByteArray(1 << 20, 'd') + "end");
    VELMOR_REQUIRE_PEER(published.start(), published.reason());
    ASSERT_TRUE(published.publish()) << published.toolOutput().toStdString();
    const TestKeyPair& keys = published.keys;
    const QByteArray& payload = published.payload;
    // Declared before the harness and therefore destroyed after it, so the client's store keeps
    // its folder for as long as the client exists.
    QTemporaryDir storeDir;
    ScreenHarness harness(published.client(storeDir.path(), QStringLiteral("1.9.0")));

    QTemporaryDir temp;
    QStringList opened;
    QPointer<InstallUpdateDialog> dialog;
    harness.scope->hooks.installUpdate = [&](QWidget* parent, const UpdateInfo& info) {
        InstallDialogOptions o;
        // This runs the real installer with real system access, which is why a folder appears
        // under the system's temporary path. The key is the one belonging to the published
        // release, and KeepVerifiedInstaller stops short of running the file.
        o.install = [&](UpdateInfo i, InstallProgress p) {
            InstallOptions install;
            install.publicKey = keys.publicKey();
            install.handOver = InstallHandOver::KeepVerifiedInstaller;
            install.io = makeSystemUpdateInstallerIo();
            return installUpdate(std::move(i), std::move(p), install);
        };
        o.openFolder = [&](const QString& folder) {
            opened.append(folder);
        };
        dialog = new InstallUpdateDialog(info, o, parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, unlike exec(), so the banner click below comes back and the test
        // can go on to drive the dialog.
        dialog->open();
    };
    auto* screen = new ui::VaultScreen(*harness.scope);
    harness.stack->setFirstScreen(screen);
    harness.window->show();
    EXPECT_FALSE(screen->findChild<ui::UpdateBanner*>()) << "nothing offered yet";

    awaitTask(harness.controller().checkForUpdate(true));
    ASSERT_TRUE(harness.controller().availableUpdate());
    ui::UpdateBanner* banner = nullptr;
    // The predicate looks the banner up anew each time, because it does not exist until the screen
    // has reacted to the offered update.
    ASSERT_TRUE(
        waitUntil([&] { return (banner = screen->findChild<ui::UpdateBanner*>()) && banner->isVisible(); }));
    EXPECT_EQ(banner->text(), "Velmor 2.0.0 is available");

    QTest::mouseClick(banner->installButton(), Qt::LeftButton);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Install Velmor 2.0.0?");
    QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
    // Allows 20 seconds for a real download and its checks. `dialog` is tested first because the
    // QPointer is null once the dialog has been deleted.
    ASSERT_TRUE(waitUntil([&] { return dialog && dialog->kept().has_value(); }, 20000))
        << (dialog && dialog->error() ? dialog->error()->toStdString() : std::string());
    const InstallResult kept = *dialog->kept();
    QFile verified(kept.installerPath);
    ASSERT_TRUE(verified.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabyte-sized arrays on a
    // mismatch.
    EXPECT_TRUE(verified.readAll() == payload);
    EXPECT_EQ(opened, QStringList{kept.folder});
    EXPECT_TRUE(kept.folder.startsWith(QDir::tempPath() + "/velmor-update-"));
    QDir(kept.folder).removeRecursively();
}

} // namespace
