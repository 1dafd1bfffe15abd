// The install dialog in its states: asking, preparing (size not yet known),
// downloading, failed, and (off Windows) the verified installer kept. The update
// banner and the updates card are shown with their screens (vault_update, settings).
#include "common/errors.h"
#include "gallery.h"
#include "ui/elements/install_update_dialog.h"

#include <QCoroTimer>
#include <QPushButton>
#include <chrono>
#include <optional>

using namespace velmor;
using namespace velmor::ui;

namespace {

UpdateInfo release() {
    UpdateInfo info;
    info.version = QStringLiteral("1.4.0");
    info.url = QUrl(QStringLiteral("https://sync.velmor.app/downloads/Velmor-Setup-1.4.0.exe"));
    info.notes = QStringLiteral("Faster sync on large vaults, reconnect countdown in the terminal, and "
                                "fixes for key import.");
    return info;
}

// Reports `fraction` (when given), then fails with `failure` or waits for good.
QCoro::Task<InstallResult> staged(InstallProgress progress, std::optional<double> fraction,
                                  std::optional<QString> failure, std::optional<InstallResult> kept) {
    if (fraction)
        progress(*fraction);
    if (failure)
        throw VelmorError(*failure);
    if (kept)
        co_return *kept;
    co_await QCoro::sleepFor(std::chrono::hours(1));
    co_return InstallResult{};
}

QWidget* dialogPage(const QString& name, bool start, std::optional<double> fraction = std::nullopt,
                    std::optional<QString> failure = std::nullopt,
                    std::optional<InstallResult> kept = std::nullopt) {
    InstallDialogOptions options;
    options.install = [=](UpdateInfo, InstallProgress progress) {
        return staged(std::move(progress), fraction, failure, kept);
    };
    options.openFolder = [](const QString&) {
    };
    options.handOver = kept ? InstallHandOver::KeepVerifiedInstaller : InstallHandOver::ApplyScript;
    auto* dialog = new InstallUpdateDialog(release(), options);
    dialog->show();
    if (start)
        dialog->installButton()->click();
    gallery::settle(200);
    dialog->adjustSize();
    gallery::settle(50);
    gallery::save(dialog, name);
    // Left open on purpose while an installation is staged as running; the process
    // ends after the last page.
    dialog->hide();
    return nullptr;
}

} // namespace

VELMOR_GALLERY_PAGE(install_dialog, 520, 320) {
    return dialogPage(QStringLiteral("install_dialog"), false);
}

VELMOR_GALLERY_PAGE(install_dialog_preparing, 520, 360) {
    return dialogPage(QStringLiteral("install_dialog_preparing"), true);
}

VELMOR_GALLERY_PAGE(install_dialog_downloading, 520, 360) {
    return dialogPage(QStringLiteral("install_dialog_downloading"), true, 0.425);
}

VELMOR_GALLERY_PAGE(install_dialog_failed, 520, 360) {
    return dialogPage(QStringLiteral("install_dialog_failed"), true, 0.6,
                      QStringLiteral("Download failed: the server answered with status 404."));
}

VELMOR_GALLERY_PAGE(install_dialog_signature_failed, 520, 360) {
    return dialogPage(QStringLiteral("install_dialog_signature_failed"), true, 1.0,
                      QString::fromUtf8(kSignatureFailed));
}

VELMOR_GALLERY_PAGE(install_dialog_kept, 520, 400) {
    InstallResult kept;
    kept.folder = QStringLiteral("/tmp/velmor-update-Xy12Ab");
    kept.installerPath = QStringLiteral("/tmp/velmor-update-Xy12Ab/velmor_1.4.0_amd64.deb");
    return dialogPage(QStringLiteral("install_dialog_kept"), true, 1.0, std::nullopt, kept);
}
