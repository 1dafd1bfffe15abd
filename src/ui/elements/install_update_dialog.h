#pragma once
// InstallUpdateDialog: asks the user to install a release and runs the installation
// (installUpdate) while showing its progress.
//
// Content, 460 wide: the release notes (trimmed, when not blank) in grey; the note
// that Velmor will close, install and reopen; while installing, a progress bar
// (moving without a value until the size is known) over "Preparing download…" or
// "Downloading N%…" (halves rounded up); the last failure in small red letters.
// Actions: "Cancel" and a filled "Install" with a download icon; both are disabled,
// and Escape does nothing, while an installation runs (a started download cannot be
// stopped). A failure re-enables them so the user can try again.
//
// Where the installer hands over (Windows) the program ends during installUpdate.
// Where it keeps the verified installer instead (other platforms), the dialog stays
// open and shows where that file lies, opens its folder, and offers "Show folder"
// and "Close".
//
// Lives on the UI thread. The installation coroutine re-checks the dialog after
// every wait: a dialog closed meanwhile (its parent went away) is left alone.

#include "updates/update_info.h"
#include "updates/update_installer.h"

#include <QCoroTask>
#include <QDialog>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmor::ui {

struct InstallDialogOptions {
    // Runs the installation. Default: installUpdate with the build's key and the
    // platform's hand-over.
    std::function<QCoro::Task<InstallResult>(UpdateInfo, InstallProgress)> install;
    // Opens a folder in the desktop's file manager. Default: QDesktopServices.
    std::function<void(const QString& folder)> openFolder;
    // What a successful installation ends in; picks the explanatory note.
    InstallHandOver handOver = defaultInstallHandOver();
};

class InstallUpdateDialog : public QDialog {
    Q_OBJECT

public:
    InstallUpdateDialog(UpdateInfo release, InstallDialogOptions options = {}, QWidget* parent = nullptr);

    // "Preparing download…" without a fraction, else "Downloading N%…".
    static QString progressText(std::optional<double> fraction);

    bool installing() const { return _installing; }
    const std::optional<double>& progress() const { return _progress; }
    const std::optional<QString>& error() const { return _error; }
    // The verified installer, once kept (platforms without hand-over).
    const std::optional<InstallResult>& kept() const { return _kept; }

    QPushButton* installButton() const { return _installButton; }
    QPushButton* cancelButton() const { return _cancelButton; }
    QProgressBar* progressBar() const { return _bar; }
    QLabel* progressLabel() const { return _progressLabel; }
    QLabel* errorLabel() const { return _errorLabel; }
    QLabel* keptLabel() const { return _keptLabel; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QCoro::Task<void> _install();
    void refresh();

    UpdateInfo _release;
    InstallDialogOptions _options;
    bool _installing = false;
    std::optional<double> _progress;
    std::optional<QString> _error;
    std::optional<InstallResult> _kept;

    QProgressBar* _bar;
    QLabel* _progressLabel;
    QLabel* _errorLabel;
    QLabel* _keptLabel;
    QLabel* _noteLabel;
    QPushButton* _cancelButton;
    QPushButton* _installButton;
    QPushButton* _folderButton;
};

// Opens the install dialog for `release` over `parent` as a modal dialog and resumes
// when it has closed.
QCoro::Task<void> showInstallUpdateDialog(QWidget* parent, UpdateInfo release,
                                          InstallDialogOptions options = {});

} // namespace velmor::ui
