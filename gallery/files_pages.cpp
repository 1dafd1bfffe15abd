// The file browser: a folder listing, the transfer queue with three transfers under
// way, the queue with folders (counted, skipped entries, finished rows to clear), the
// list of what a folder transfer left out, the conflict and permissions prompts, an
// error notice, a name that cannot be saved here, and a host behind a jump host (the
// hop's password prompt, a failure naming the hop). The client is scripted and never
// moves, so each picture holds still.
#include "app_window.h"
#include "gallery.h"
#include "session/session.h"
#include "still_sftp_client.h"
#include "sync/hlc.h"
#include "ui/elements/notices.h"
#include "ui/screens/file_browser_screen.h"
#include "ui/screens/file_prompts.h"

#include <QCheckBox>
#include <QDialog>
#include <QTimer>

using namespace velmor;
using namespace velmor::ui;
using velmor::gallery::StillSftpClient;

namespace {

const QString kIdentity = QStringLiteral("7d1c3a52-9e0b-4f6a-8c2d-1b3e5f7a9c0d");

TransferState transfer(quint64 id, TransferRequest::Direction direction, const char* remote, qint64 done,
                       qint64 total, double speed) {
    TransferState t;
    t.id = id;
    t.request.direction = direction;
    t.request.remotePath = remote;
    t.request.localPath = QStringLiteral("/home/ada/Downloads/") + QString::fromUtf8(remoteName(remote));
    t.status = TransferState::Status::Running;
    t.doneBytes = done;
    t.totalBytes = total;
    t.bytesPerSecond = speed;
    return t;
}

enum class Extra { None, Transfers, Folders, Conflict, Error, Unsavable, JumpPassword, JumpFailed };

// A folder download half-way, its count known, with entries it left out.
TransferState folderTransfer() {
    TransferState t = transfer(1, TransferRequest::Direction::Download, "/home/deploy/app/releases", 61200000,
                               148900000, 38400000);
    t.folder = true;
    t.filesDone = 212;
    t.totalFiles = 530;
    t.skippedEntries = 2;
    t.renamedEntries = 1;
    t.notes = {{QStringLiteral("1.4.0/nul.txt"), QStringLiteral("its name is a device name on Windows")},
               {QStringLiteral("1.4.1/notes.txt:meta"),
                QStringLiteral("its name holds a character Windows does not allow (< > : \" / \\ | ? *)")},
               {QStringLiteral("1.4.2/r\u00e9sum\uFFFD.pdf"),
                QStringLiteral("its name is not UTF-8: saved as \u201cr\u00e9sum%E9.pdf\u201d"), false}};
    return t;
}

class FilesGallery : public gallery::AppWindow {
public:
    explicit FilesGallery(Extra extra) {
        const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
        Identity password;
        password.id = kIdentity;
        password.label = QStringLiteral("deploy password");
        password.type = IdentityType::Password;
        password.password = QStringLiteral("secret");
        access()
            .session(std::make_unique<Session>(QStringLiteral("https://sync.velmor.app"),
                                               QStringLiteral("ada@example.com"), device,
                                               QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                               std::make_shared<HlcClock>(device, std::nullopt, clock)))
            .identities({password});
        Host host;
        host.id = QStringLiteral("host-web-01");
        host.label = QStringLiteral("web-01 · production");
        host.address = QStringLiteral("web-01.example.com");
        host.username = QStringLiteral("deploy");
        host.identityId = kIdentity;
        if (extra == Extra::JumpPassword || extra == Extra::JumpFailed) {
            // Behind a bastion; without an identity of its own, its password is asked for.
            Host bastion;
            bastion.id = QStringLiteral("host-bastion");
            bastion.label = QStringLiteral("bastion");
            bastion.address = QStringLiteral("bastion.example.net");
            bastion.username = QStringLiteral("ops");
            if (extra == Extra::JumpFailed)
                bastion.identityId = kIdentity;
            host.jumpHostId = bastion.id;
            access().hosts({bastion, host});
        }
        FileBrowserScreen::Options options;
        options.createClient = [this, extra] {
            auto client = std::make_unique<StillSftpClient>();
            if (extra == Extra::Transfers) {
                using D = TransferRequest::Direction;
                client->shown = {
                    transfer(1, D::Download, "/home/deploy/app/app.db", 412000000, 734003200, 96500000),
                    transfer(2, D::Download, "/home/deploy/app/release-1.4.2.tar.gz", 9800000, 48234112, 41200000),
                    transfer(3, D::Upload, "/home/deploy/app/site-assets.zip", 1200000, 186000000, 22800000),
                };
                client->shown[2].request.localPath = QStringLiteral("/home/ada/site-assets.zip");
            }
            if (extra == Extra::Folders) {
                using D = TransferRequest::Direction;
                TransferState logs = transfer(2, D::Download, "/home/deploy/app/logs", 18400000, 18400000, 0);
                logs.folder = true;
                logs.status = TransferState::Status::Done;
                logs.filesDone = 96;
                logs.totalFiles = 96;
                logs.skippedEntries = 1;
                logs.notes = {{QStringLiteral("current"), QStringLiteral("links are not copied")}};
                TransferState report =
                    transfer(3, D::Download, "/home/deploy/app/report \xff.csv", 912, 912, 0);
                report.status = TransferState::Status::Done;
                report.request.localPath = QStringLiteral("/home/ada/Downloads/report %FF.csv");
                report.finalTarget = report.request.localPath;
                TransferState config = transfer(4, D::Upload, "/home/deploy/app/config", 0, -1, 0);
                config.request.localPath = QStringLiteral("/home/ada/config");
                config.folder = true;
                config.status = TransferState::Status::Failed;
                config.error = QStringLiteral("Could not create /home/deploy/app/config: Permission denied");
                client->shown = {folderTransfer(), config, report, logs};
            }
            if (extra == Extra::JumpFailed)
                client->connectError = QStringLiteral("Jump host \u201cbastion\u201d: Host key verification failed.");
            _client = client.get();
            return client;
        };
        options.downloadFolder = dir.path();
        auto* screen = new FileBrowserScreen(*scope, host, std::move(options));
        stack->push(screen);
        QTimer::singleShot(50, this, [this, extra] {
            if (!_client)
                return;
            if (extra == Extra::Transfers)
                _client->announce();
            if (extra == Extra::Conflict) {
                TransferState t = transfer(1, TransferRequest::Direction::Download,
                                           "/home/deploy/app/README.md", 0, 5120, 0);
                t.status = TransferState::Status::Conflict;
                _client->shown = {t};
                _client->announce();
            }
            if (extra == Extra::Folders) {
                _client->announce();
                notices->hide(); // the failed row's notice would cover the rows
            }
            if (extra == Extra::Error)
                notices->show(QStringLiteral("Could not rename /home/deploy/app/config: Permission denied"), 60000);
            if (extra == Extra::Unsavable)
                notices->show(
                    QStringLiteral("\u201cnul.txt\u201d cannot be saved on this computer: its name is a "
                                   "device name on Windows."),
                    60000);
        });
    }

private:
    StillSftpClient* _client = nullptr;
};

} // namespace

VELMOR_GALLERY_PAGE(files_listing, 1100, 720) {
    return new FilesGallery(Extra::None);
}

VELMOR_GALLERY_PAGE(files_transfers, 1100, 720) {
    return new FilesGallery(Extra::Transfers);
}

VELMOR_GALLERY_PAGE(files_folders, 1100, 720) {
    return new FilesGallery(Extra::Folders);
}

VELMOR_GALLERY_PAGE(files_transfer_notes, 0, 0) {
    // What a folder transfer left out, behind its row's Details: a dialog of its own.
    FilesGallery window(Extra::None);
    window.resize(1100, 720);
    window.show();
    gallery::settle(100);
    TransferState state = folderTransfer();
    showTransferNotes(&window, QStringLiteral("releases"), state);
    gallery::settle(300);
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("transferNotes")))
        gallery::save(dialog, QStringLiteral("files_transfer_notes"));
    return nullptr;
}

VELMOR_GALLERY_PAGE(files_permissions, 0, 0) {
    FilesGallery window(Extra::None);
    window.resize(1100, 720);
    window.show();
    gallery::settle(100);
    askText(&window, {QStringLiteral("Permissions"),
                      QStringLiteral("Mode of \u201cdeploy.sh\u201d (octal, such as 644)"),
                      QStringLiteral("Mode"), QStringLiteral("755"), QStringLiteral("Change")});
    gallery::settle(300);
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("textPrompt")))
        gallery::save(dialog, QStringLiteral("files_permissions"));
    return nullptr;
}

VELMOR_GALLERY_PAGE(files_unsavable, 1100, 720) {
    return new FilesGallery(Extra::Unsavable);
}

VELMOR_GALLERY_PAGE(files_conflict, 0, 0) {
    // The prompt is a dialog of its own: it is pictured alone.
    FilesGallery window(Extra::Conflict);
    window.resize(1100, 720);
    window.show();
    gallery::settle(300);
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("conflictPrompt")))
        gallery::save(dialog, QStringLiteral("files_conflict"));
    return nullptr;
}

VELMOR_GALLERY_PAGE(files_error, 1100, 720) {
    return new FilesGallery(Extra::Error);
}

VELMOR_GALLERY_PAGE(files_jump_password, 0, 0) {
    // Opening the files asks for the jump host's password first, as a session does.
    // The prompt is a dialog of its own: it is pictured alone.
    FilesGallery window(Extra::JumpPassword);
    window.resize(1100, 720);
    window.show();
    gallery::settle(300);
    if (auto* dialog = window.findChild<QDialog*>(QStringLiteral("passwordPrompt")))
        gallery::save(dialog, QStringLiteral("files_jump_password"));
    return nullptr;
}

VELMOR_GALLERY_PAGE(files_jump_failed, 1100, 720) {
    return new FilesGallery(Extra::JumpFailed);
}
