// Text from outside the program (a release's version and notes from the server, host
// and identity labels, user names, addresses, failure texts quoting them) is shown as
// it is: every label of the screens and dialogs that show it is plain text, so markup
// in such a text neither changes the look nor loads an image.
#include "common/errors.h"
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/install_update_dialog.h"
#include "ui/elements/prompts.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/elements/text_field.h"
#include "ui/screens/key_dialogs.h"
#include "ui/screens/terminal_screen.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;

namespace {

// Rich text would show a bold "x" and fetch the image; plain text shows every character.
const QString kMarkup = QStringLiteral("<b>x</b><img src=\"file:///etc/hostname\">");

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
