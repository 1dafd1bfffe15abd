// Text from outside the program (a release's version and notes from the server, host
// and identity labels, user names, addresses, file names from an SFTP server and its
// failure texts, hosts read from ~/.ssh/config, failure texts quoting them) is shown as
// it is: every label of the screens and dialogs that show it is plain text, so markup
// in such a text neither changes the look nor loads an image.
#include "common/errors.h"
#include "screen_harness.h"
#include "session/session.h"
#include "support/wait.h"
#include "sync/hlc.h"
#include "ui/elements/install_update_dialog.h"
#include "ui/elements/prompts.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_field.h"
#include "ui/screens/file_browser_screen.h"
#include "ui/screens/file_prompts.h"
#include "ui/screens/key_dialogs.h"
#include "ui/screens/ssh_config_import.h"
#include "ui/screens/terminal_screen.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTreeView>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;

namespace {

// Rich text would show a bold "x" and fetch the image; plain text shows every character.
const QString kMarkup = QStringLiteral("<b>x</b><img src=\"file:///etc/hostname\">");
// The same as a file name can hold it (no "/").
const QString kNameMarkup = QStringLiteral("<h1>x<font color=red>");

// A server whose names and failures are markup: a folder of two entries, and two
// transfers, one of them failed.
class MarkupSftpClient final : public SftpClient {
public:
    QString connectError;

    QCoro::Task<SftpReply> connect(SshBackendConfig) override {
        for (const TransferState& t : transfers())
            emit transferChanged(t.id);
        co_return SftpReply{connectError};
    }
    QCoro::Task<SftpPathReply> home() override { co_return SftpPathReply{{}, QByteArray("/home/ada")}; }
    QCoro::Task<SftpPathReply> canonical(QByteArray path) override { co_return SftpPathReply{{}, path}; }
    QCoro::Task<SftpListing> list(QByteArray path) override {
        SftpListing l;
        l.path = path;
        for (const RemoteEntry::Kind kind : {RemoteEntry::Kind::File, RemoteEntry::Kind::Folder}) {
            RemoteEntry e;
            e.name = (kNameMarkup + (kind == RemoteEntry::Kind::Folder ? QStringLiteral("dir") : QString()))
                         .toUtf8();
            e.kind = kind;
            e.owner = kNameMarkup;
            l.entries.append(e);
        }
        co_return l;
    }
    QCoro::Task<SftpStatReply> stat(QByteArray) override { co_return SftpStatReply{}; }
    QCoro::Task<SftpReply> makeFolder(QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<SftpReply> rename(QByteArray, QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<SftpCountReply> remove(QByteArray) override { co_return SftpCountReply{}; }
    QCoro::Task<SftpCountReply> count(QByteArray) override { co_return SftpCountReply{}; }
    QCoro::Task<SftpReply> setPermissions(QByteArray, quint32) override { co_return SftpReply{}; }
    QCoro::Task<SftpReply> makeSymlink(QByteArray, QByteArray) override { co_return SftpReply{}; }
    QCoro::Task<void> close(bool) override { co_return; }
    quint64 enqueue(TransferRequest) override { return 0; }
    void cancel(quint64) override {}
    void retry(quint64) override {}
    void resolve(quint64, ConflictChoice) override {}
    QList<TransferState> transfers() const override {
        TransferState running;
        running.id = 1;
        running.request.remotePath = "/home/ada/" + kNameMarkup.toUtf8();
        running.status = TransferState::Status::Running;
        running.totalBytes = 100;
        TransferState failed = running;
        failed.id = 2;
        failed.request.direction = TransferRequest::Direction::Upload;
        failed.request.localPath = QStringLiteral("/tmp/") + kNameMarkup;
        failed.status = TransferState::Status::Failed;
        failed.error = kMarkup;
        return {running, failed};
    }
    void clearFinished() override {}
    void clear(quint64) override {}
};

// The files screen of a host signed in with a password, over a markup client.
FileBrowserScreen* filesScreen(ScreenHarness& h, const QString& connectError) {
    const QString device = QStringLiteral("5f0c2d8e-8a41-4a0b-9d55-2f3a4b6c7d8e");
    Identity password;
    password.id = QStringLiteral("11111111-2222-4333-8444-555555555555");
    password.label = QStringLiteral("password");
    password.type = IdentityType::Password;
    password.password = QStringLiteral("secret");
    h.access()
        .session(std::make_unique<Session>(QStringLiteral("http://127.0.0.1:9"),
                                           QStringLiteral("ada@example.com"), device,
                                           QStringLiteral("Linux PC"), QByteArray(32, '\x01'), nullptr,
                                           std::make_shared<HlcClock>(device, std::nullopt)))
        .identities({password});
    Host host;
    host.id = QStringLiteral("host-1");
    host.label = kNameMarkup;
    host.address = QStringLiteral("10.0.0.5");
    host.username = QStringLiteral("ada");
    host.identityId = password.id;
    FileBrowserScreen::Options options;
    options.createClient = [connectError] {
        auto client = std::make_unique<MarkupSftpClient>();
        client->connectError = connectError;
        return client;
    };
    options.downloadFolder = QDir::tempPath();
    auto* screen = new FileBrowserScreen(*h.scope, host, std::move(options), h.window.get());
    screen->show();
    return screen;
}

struct Opened {
    QWidget* root = nullptr;     // the widget whose labels are checked
    QStringList expected;        // texts that must be shown exactly, each on one label
    std::function<void()> close; // ends what the case opened (may be empty)
};

struct PlainTextFixture {
    PlainTextFixture() { h.show(); }

    // The dialog a prompt opened over the window.
    template <typename T = QDialog>
    T* openDialog() const {
        T* found = nullptr;
        velmor::test::waitUntil([&] {
            for (T* dialog : h.window->findChildren<T*>())
                if (dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        });
        return found;
    }

    ScreenHarness h;
    DialogPrompts prompts;
    SecureClipboard clipboard{nullptr};
    std::vector<QCoro::Task<>> running;
};

QCoro::Task<> confirmOver(Prompts& prompts, QWidget* parent, ConfirmRequest request) {
    co_await prompts.confirm(parent, std::move(request));
}

QCoro::Task<> askOver(Prompts& prompts, QWidget* parent, PasswordRequest request) {
    co_await prompts.askPassword(parent, std::move(request));
}

QCoro::Task<> conflictOver(QWidget* parent, QString name) {
    QCoro::Task<std::optional<std::pair<ConflictChoice, bool>>> asking = askConflict(parent, std::move(name));
    co_await std::move(asking);
}

QCoro::Task<> textOver(QWidget* parent, TextRequest request) {
    QCoro::Task<std::optional<QString>> asking = askText(parent, std::move(request));
    co_await std::move(asking);
}

QCoro::Task<> notesOver(QWidget* parent, TransferState state) {
    QCoro::Task<void> showing = showTransferNotes(parent, kNameMarkup, std::move(state));
    co_await std::move(showing);
}

QCoro::Task<InstallResult> failingInstall(UpdateInfo, InstallProgress) {
    throw ApiException(QStringLiteral("Download failed: ") + kMarkup, std::nullopt);
    co_return InstallResult{};
}

QCoro::Task<GeneratedSshKey> failingGenerator(QString comment) {
    throw VelmorError(QStringLiteral("no key for ") + comment);
    co_return GeneratedSshKey{};
}

} // namespace

TEST(PlainText, OutsideTextIsShownAsItIs) {
    struct Case {
        const char* what;
        std::function<Opened(PlainTextFixture&)> open;
    } cases[] = {
        {"install dialog: version and notes from the server",
         [](PlainTextFixture&) {
             UpdateInfo release;
             release.version = kMarkup;
             release.notes = kMarkup;
             auto* dialog = new InstallUpdateDialog(release);
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             return Opened{dialog, {"Install Velmor " + kMarkup + "?", kMarkup}, [dialog] {
                               dialog->close();
                           }};
         }},
        {"install dialog: a failure naming the server",
         [](PlainTextFixture&) {
             UpdateInfo release;
             release.version = QStringLiteral("2.0.0");
             InstallDialogOptions options;
             options.install = failingInstall;
             auto* dialog = new InstallUpdateDialog(release, options);
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             QTest::mouseClick(dialog->installButton(), Qt::LeftButton);
             velmor::test::waitUntil([dialog] { return dialog->error().has_value(); });
             return Opened{dialog, {"Download failed: " + kMarkup}, [dialog] {
                               dialog->close();
                           }};
         }},
        {"confirmation naming a host",
         [](PlainTextFixture& f) {
             ConfirmRequest request{"Delete host?", "Remove " + kMarkup + " from every synced device?",
                                    "Delete"};
             f.running.push_back(confirmOver(f.prompts, f.h.window.get(), request));
             QDialog* dialog = f.openDialog();
             return Opened{dialog, {request.text}, [dialog] {
                               dialog->reject();
                           }};
         }},
        {"password prompt: user name and address",
         [](PlainTextFixture& f) {
             PasswordRequest request{"Password for " + kMarkup, kMarkup + "@" + kMarkup + ":22"};
             f.running.push_back(askOver(f.prompts, f.h.window.get(), request));
             QDialog* dialog = f.openDialog();
             return Opened{dialog, {request.title, request.detail}, [dialog] {
                               dialog->reject();
                           }};
         }},
        {"export dialog: identity label and fingerprint",
         [](PlainTextFixture& f) {
             Identity identity;
             identity.id = QStringLiteral("identity-1");
             identity.label = kMarkup;
             identity.type = IdentityType::Key;
             identity.publicKey = QStringLiteral("ssh-ed25519 AAAA ") + kMarkup;
             identity.publicKeyFingerprint = kMarkup + "fingerprint";
             auto* dialog = new ExportKeysDialog(*f.h.scope, f.clipboard, identity, f.h.window.get());
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             return Opened{dialog, {kMarkup, kMarkup + "fingerprint"}, [dialog] {
                               dialog->close();
                           }};
         }},
        {"public key dialog: fingerprint",
         [](PlainTextFixture& f) {
             GeneratedSshKey key{QString(), QStringLiteral("ssh-ed25519 AAAA ") + kMarkup, kMarkup};
             auto* dialog = new PublicKeyDialog(*f.h.scope, f.clipboard, key, f.h.window.get());
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             return Opened{dialog, {kMarkup}, [dialog] {
                               dialog->close();
                           }};
         }},
        {"generate-key dialog: a failure quoting the label",
         [](PlainTextFixture& f) {
             auto* dialog = new GenerateKeyDialog(*f.h.scope, f.h.window.get(), failingGenerator);
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             dialog->labelField()->setText(kMarkup);
             f.running.push_back(dialog->generate());
             velmor::test::waitUntil([dialog] { return dialog->error().has_value(); });
             return Opened{dialog, {"Could not generate the key: no key for " + kMarkup}, [dialog] {
                               dialog->close();
                           }};
         }},
        {"terminal screen: host label and address",
         [](PlainTextFixture& f) {
             Host host;
             host.id = QStringLiteral("host-1");
             host.label = kMarkup;
             host.address = kMarkup;
             host.username = kMarkup;
             host.port = 22;
             // Never shown, so it never connects.
             auto* screen = new TerminalScreen(*f.h.scope, host);
             return Opened{screen, {"Connecting to " + kMarkup, host.endpoint()}, [screen] {
                               delete screen;
                           }};
         }},
        {"files screen: a failure to connect",
         [](PlainTextFixture& f) {
             FileBrowserScreen* screen = filesScreen(f.h, kMarkup);
             velmor::test::waitUntil([&] { return screen->client() && !screen->loading(); });
             return Opened{screen, {kMarkup}, [screen] {
                               delete screen;
                           }};
         }},
        {"files screen: names from the server, their tooltips and transfer errors",
         [](PlainTextFixture& f) {
             FileBrowserScreen* screen = filesScreen(f.h, {});
             velmor::test::waitUntil([&] { return screen->connected() && !screen->loading(); });
             // A tooltip shows markup as markup unless it is escaped into markup of its own.
             const QModelIndex name = screen->proxy()->index(0, RemoteListModel::Name);
             const QString tip = name.data(Qt::ToolTipRole).toString();
             const QString tipShown =
                 Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
             EXPECT_EQ(tipShown, name.data(Qt::DisplayRole).toString());
             return Opened{screen, {kNameMarkup, kMarkup}, [screen] {
                               delete screen;
                           }};
         }},
        {"conflict prompt: the name of the file",
         [](PlainTextFixture& f) {
             f.running.push_back(conflictOver(f.h.window.get(), kNameMarkup));
             QDialog* dialog = f.openDialog();
             return Opened{dialog, {"“" + kNameMarkup + "” already exists"}, [dialog] {
                               dialog->reject();
                           }};
         }},
        {"permissions prompt: the name of the file",
         [](PlainTextFixture& f) {
             const QString text = "Mode of “" + kNameMarkup + "” (octal, such as 644)";
             f.running.push_back(
                 textOver(f.h.window.get(), {QStringLiteral("Permissions"), text, QStringLiteral("Mode"),
                                             QStringLiteral("644"), QStringLiteral("Change")}));
             QDialog* dialog = f.openDialog();
             return Opened{dialog, {text}, [dialog] {
                               dialog->reject();
                           }};
         }},
        {"transfer notes: entries and reasons",
         [](PlainTextFixture& f) {
             TransferState state;
             state.notes = {{kNameMarkup, kMarkup}};
             state.skippedEntries = 1;
             f.running.push_back(notesOver(f.h.window.get(), state));
             QDialog* dialog = f.openDialog();
             return Opened{dialog, {"“" + kNameMarkup + "”", kNameMarkup, "Skipped: " + kMarkup}, [dialog] {
                               dialog->reject();
                           }};
         }},
        {"config import: hosts read from the file",
         [](PlainTextFixture& f) {
             SshConfigImport read;
             SshConfigHost host;
             host.alias = kNameMarkup;
             host.hostName = kNameMarkup;
             host.user = kNameMarkup;
             host.proxyJump = kNameMarkup;
             read.hosts = {host};
             read.notes = {kMarkup};
             auto* dialog = new SshConfigImportDialog(*f.h.scope, read, f.h.window.get());
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->show();
             return Opened{dialog,
                           {kNameMarkup + "@" + kNameMarkup + ":22\nJump host: " + kNameMarkup,
                            "Not imported:\n" + kMarkup},
                           [dialog] {
                               dialog->close();
                           }};
         }},
        {"notice",
         [](PlainTextFixture& f) {
             f.h.notices->show("Could not save " + kMarkup);
             return Opened{f.h.window.get(), {"Could not save " + kMarkup}, {}};
         }},
    };
    for (const Case& c : cases) {
        PlainTextFixture f;
        const Opened opened = c.open(f);
        ASSERT_NE(opened.root, nullptr) << c.what;
        QPointer<QWidget> root(opened.root);
        const QList<QLabel*> labels = opened.root->findChildren<QLabel*>();
        for (const QString& text : opened.expected) {
            const auto shown = std::find_if(labels.begin(), labels.end(),
                                            [&](const QLabel* label) { return label->text() == text; });
            ASSERT_NE(shown, labels.end()) << c.what << ": no label shows " << text.toStdString();
            EXPECT_EQ((*shown)->textFormat(), Qt::PlainText) << c.what << ": " << text.toStdString();
        }
        // Plain text is every label's default, not a choice made label by label.
        for (const QLabel* label : labels)
            EXPECT_EQ(label->textFormat(), Qt::PlainText)
                << c.what << ": " << label->objectName().toStdString() << " \"" << label->text().toStdString()
                << "\"";
        if (opened.close && root) {
            opened.close();
            velmor::test::waitUntil([&] { return root.isNull() || !root->isVisible(); }, 1000);
        }
    }
}
