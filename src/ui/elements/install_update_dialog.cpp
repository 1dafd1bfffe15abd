#include "ui/elements/install_update_dialog.h"

#include "common/errors.h"
#include "ui/elements/icons.h"
#include "ui/elements/prompts.h"
#include "ui/elements/text_label.h"
#include "ui/theme/theme.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

namespace velmor::ui {

namespace {

const QString kFolderOpenGlyph = QStringLiteral("\ue2c8");
constexpr int kBarSteps = 1000;

QLabel* mutedLabel(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(uiFont(14));
    setTextColor(label, colors::muted);
    return label;
}

} // namespace

QString InstallUpdateDialog::progressText(std::optional<double> fraction) {
    if (!fraction)
        return QStringLiteral("Preparing download\u2026");
    // Halves round up; the small allowance keeps 0.145 (14.4999… in binary) at 15.
    const int percent = static_cast<int>(std::floor(std::clamp(*fraction, 0.0, 1.0) * 100.0 + 0.5 + 1e-9));
    return QStringLiteral("Downloading %1%\u2026").arg(percent);
}

InstallUpdateDialog::InstallUpdateDialog(UpdateInfo release, InstallDialogOptions options, QWidget* parent)
    : QDialog(parent), _release(std::move(release)), _options(std::move(options)) {
    if (!_options.install)
        _options.install = [](UpdateInfo info, InstallProgress onProgress) {
            return installUpdate(std::move(info), std::move(onProgress));
        };
    if (!_options.openFolder)
        _options.openFolder = [](const QString& folder) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        };

    const QString title = QStringLiteral("Install Velmor ") + _release.version + QStringLiteral("?");
    setWindowTitle(title);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto* titleLabel = new TextLabel(title, this);
    titleLabel->setFont(uiFont(20, QFont::DemiBold));
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);

    auto* content = new QWidget(this);
    content->setFixedWidth(460);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const QString notes = _release.notes.value_or(QString()).trimmed();
    if (!notes.isEmpty()) {
        auto* notesLabel = mutedLabel(notes, content);
        notesLabel->setObjectName(QStringLiteral("releaseNotes"));
        notesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(notesLabel);
    }
    _noteLabel = mutedLabel(
        _options.handOver == InstallHandOver::ApplyScript
            ? QStringLiteral("Velmor will close, install the update and reopen. Save any open work first.")
            : QStringLiteral(
                  "Velmor will download the installer and check its checksum and signature; you then "
                  "install it from its folder."),
        content);
    column->addWidget(_noteLabel);

    _bar = new QProgressBar(content);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    column->addWidget(_bar);
    _progressLabel = new TextLabel(content);
    _progressLabel->setFont(uiFont(13));
    column->addWidget(_progressLabel);

    _keptLabel = new TextLabel(content);
    _keptLabel->setWordWrap(true);
    _keptLabel->setFont(uiFont(14));
    _keptLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_keptLabel);

    _errorLabel = new TextLabel(content);
    _errorLabel->setWordWrap(true);
    _errorLabel->setFont(uiFont(12));
    _errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(_errorLabel, colors::error);
    column->addWidget(_errorLabel);
    layout->addWidget(content);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    _cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    makeTextButton(_cancelButton);
    _folderButton =
        new QPushButton(makeIcon(kFolderOpenGlyph, Qt::white), QStringLiteral("Show folder"), this);
    makeFilledButton(_folderButton);
    _installButton = new QPushButton(makeIcon(icons::download, Qt::white), QStringLiteral("Install"), this);
    makeFilledButton(_installButton);
    _installButton->setDefault(true);
    buttons->addWidget(_cancelButton);
    buttons->addWidget(_folderButton);
    buttons->addWidget(_installButton);
    layout->addLayout(buttons);

    connect(_cancelButton, &QPushButton::clicked, this, &InstallUpdateDialog::reject);
    connect(_installButton, &QPushButton::clicked, this, [this] { _install(); });
    connect(_folderButton, &QPushButton::clicked, this, [this] {
        if (_kept)
            _options.openFolder(_kept->folder);
    });
    refresh();
}

void InstallUpdateDialog::reject() {
    if (!_installing)
        QDialog::reject();
}

void InstallUpdateDialog::closeEvent(QCloseEvent* event) {
    if (_installing)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void InstallUpdateDialog::refresh() {
    _bar->setVisible(_installing);
    _progressLabel->setVisible(_installing);
    if (_installing) {
        if (_progress) {
            _bar->setRange(0, kBarSteps);
            _bar->setValue(static_cast<int>(std::lround(*_progress * kBarSteps)));
        } else {
            _bar->setRange(0, 0); // moves without a value
        }
        _progressLabel->setText(progressText(_progress));
    }
    _errorLabel->setVisible(_error.has_value());
    _errorLabel->setText(_error.value_or(QString()));

    _noteLabel->setVisible(!_kept);
    _keptLabel->setVisible(_kept.has_value());
    if (_kept)
        _keptLabel->setText(
            QStringLiteral("The installer passed its checksum and signature checks and is saved "
                           "as:\n") +
            _kept->installerPath + QStringLiteral("\nInstall it from there to finish the update."));
    _folderButton->setVisible(_kept.has_value());
    _installButton->setVisible(!_kept);
    _cancelButton->setText(_kept ? QStringLiteral("Close") : QStringLiteral("Cancel"));

    _installButton->setEnabled(!_installing);
    _cancelButton->setEnabled(!_installing);
    adjustSize();
}

QCoro::Task<void> InstallUpdateDialog::_install() {
    if (_installing)
        co_return;
    _installing = true;
    _error.reset();
    refresh();

    QPointer<InstallUpdateDialog> self(this);
    InstallProgress onProgress = [self](double fraction) {
        if (!self)
            return;
        self->_progress = fraction;
        self->refresh();
    };
    try {
        // Named, not a temporary of the co_await: GCC 12 would destroy it twice.
        QCoro::Task<InstallResult> running = _options.install(_release, std::move(onProgress));
        const InstallResult result = co_await std::move(running);
        if (!self)
            co_return;
        _installing = false;
        if (result.handedOver) {
            accept();
            co_return;
        }
        _kept = result;
        refresh();
        _options.openFolder(result.folder);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _installing = false;
        _error = errorText(e);
        refresh();
    }
}

QCoro::Task<void> showInstallUpdateDialog(QWidget* parent, UpdateInfo release, InstallDialogOptions options) {
    auto* dialog = new InstallUpdateDialog(std::move(release), std::move(options), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    co_await awaitDialog(dialog);
}

} // namespace velmor::ui
