// End to end in the program's window: sign in to velmor-server, open a new host, make a
// key with "Generate key", copy its public line from the dialog into a private sshd's
// authorized_keys, pick the new identity for the host, save it, and connect from the
// vault screen: the terminal screen signs in with the key, without asking anything.
#include "app/velmor_app.h"
#include "session/session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/ssh_factory.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/sshd_fixture.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/text_field.h"
#include "ui/screens/host_editor_screen.h"
#include "ui/screens/key_dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace velmor::ui;

namespace {

template <typename T>
T* shownDialog(QWidget* parent) {
    T* found = nullptr;
    waitUntil([&] {
        for (T* dialog : parent->findChildren<T*>())
            if (dialog->isVisible())
                found = dialog;
        return found != nullptr;
    });
    return found;
}

TEST(KeyLogin, GeneratedKeySignsInThroughTheTerminalScreen) {
    ServerFixture server;
    VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
    SshdFixture sshd;
    VELMOR_REQUIRE_PEER(sshd.start(), sshd.unavailableReason().toStdString());
    applyThemeOnce();

    QTemporaryDir dir;
    AppController::Options options;
    options.store = std::make_unique<LocalStore>(dir.path());
    options.defaultServerUrl = server.baseUrl();
    auto owned = std::make_unique<PasswordPrompts>();
    PasswordPrompts* prompts = owned.get();
    VelmorApp app(std::make_unique<AppController>(std::move(options)), std::move(owned));
    // The program's terminal screen, remembering host keys in the test's folder rather
    // than the user's (each sshd here has a new host key).
    auto knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    app.scope().hooks.openTerminal = [knownHosts](AppScope& scope, const Host& host) {
        TerminalScreen::Options terminal;
        terminal.createSession = [knownHosts] {
            return createSshSession(knownHosts);
        };
        scope.stack.push(new TerminalScreen(scope, host, std::move(terminal)));
    };
    app.show();
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Lock; }));
    awaitTask(app.controller().createAccount(QStringLiteral("keys@example.com"),
                                             QStringLiteral("correct horse battery"), server.baseUrl()));
    ASSERT_TRUE(waitUntil([&] { return app.firstScreenKind() == VelmorApp::FirstScreen::Vault; }));
    ScreenStack& stack = app.stack();

    // A new host; its editor makes the key.
    QTest::mouseClick(stack.firstScreen()->findChild<QPushButton*>(QStringLiteral("newHostButton")),
                      Qt::LeftButton);
    auto* editor = dynamic_cast<HostEditorScreen*>(stack.top());
    ASSERT_NE(editor, nullptr);
    auto* generateKey = editor->findChild<QPushButton*>(QStringLiteral("generateKeyButton"));
    ASSERT_NE(generateKey, nullptr);
    QTest::mouseClick(generateKey, Qt::LeftButton);
    auto* generate = shownDialog<GenerateKeyDialog>(editor);
    ASSERT_NE(generate, nullptr);
    generate->labelField()->input()->setText(QStringLiteral("e2e key"));
    QTest::mouseClick(generate->generateButton(), Qt::LeftButton);
    auto* shown = shownDialog<PublicKeyDialog>(editor);
    ASSERT_NE(shown, nullptr) << generate->error().value_or(QString()).toStdString();

    // Installed on the server from the clipboard, as a user would paste it.
    QTest::mouseClick(shown->copyButton(), Qt::LeftButton);
    const QString line = QGuiApplication::clipboard()->text();
    ASSERT_TRUE(line.startsWith(QLatin1String("ssh-ed25519 "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QLatin1String(" e2e key")));
    sshd.addAuthorizedKey(line);
    QTest::mouseClick(shown->doneButton(), Qt::LeftButton);

    // The host uses the new identity.
    auto* identity = editor->findChild<DropDown*>(QStringLiteral("identityDropDown"));
    ASSERT_TRUE(waitUntil([&] { return identity->count() == 2; }));
    ASSERT_EQ(identity->itemText(1), "e2e key \u00b7 key");
    identity->setCurrentIndex(1);
    emit identity->activated(1);
    const auto type = [&](const char* name, const QString& text) {
        QLineEdit* input = editor->findChild<TextField*>(QLatin1String(name))->input();
        input->clear();
        QTest::keyClicks(input, text);
    };
    type("labelField", QStringLiteral("loopback"));
    type("addressField", sshd.host());
    type("usernameField", sshd.user());
    type("portField", QString::number(sshd.port()));
    auto* save = editor->findChild<PrimaryButton*>(QStringLiteral("saveButton"));
    ASSERT_NE(save, nullptr);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return stack.depth() == 0; }));
    ASSERT_EQ(app.controller().hosts().size(), 1);
    const Host host = app.controller().hosts().first();
    ASSERT_TRUE(host.identityId.has_value());
    EXPECT_EQ(app.controller().identityById(host.identityId)->publicKey, line);

    // Connect from the vault screen.
    QWidget* card = stack.firstScreen()->findChild<QWidget*>(QStringLiteral("hostCard"));
    ASSERT_NE(card, nullptr);
    // Enter on the card connects.
    spin(100); // laid out and painted, as a user would see it
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() / 2, card->height() / 2));
    auto* terminal = dynamic_cast<TerminalScreen*>(stack.top());
    ASSERT_NE(terminal, nullptr);
    ASSERT_TRUE(waitUntil([&] { return terminal->status() == TerminalScreen::kConnected; }, 30000))
        << stripText(terminal).toStdString();
    QTest::keyClicks(terminal->view(), QStringLiteral("echo signed-in-$((6*7))"));
    pressEnter(terminal);
    EXPECT_TRUE(
        waitUntil([&] { return screenText(terminal).contains(QLatin1String("signed-in-42")); }, 20000));
    EXPECT_TRUE(prompts->asked.empty()) << "no password was asked for";
    terminal->goBack();
    ASSERT_TRUE(waitUntil([&] { return stack.depth() == 0; }));
}

} // namespace
