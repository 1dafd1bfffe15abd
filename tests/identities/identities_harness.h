#pragma once
// What the identity tests share: the screen harness (controller over a temporary vault
// folder, window with stack and notices) signed in for real to a fresh account on a
// velmor-server that the whole test suite shares, prompts that answer file pickers too,
// a SecureClipboard with a short clearing delay, and keys made by OpenSSH's ssh-keygen.

#include "screens/screen_harness.h"
#include "support/await_task.h"
#include "support/keygen.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "support/wait.h"
#include "ui/elements/secure_clipboard.h"
#include "ui/screens/identities_screen.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <chrono>
#include <deque>
#include <gtest/gtest.h>

namespace velmor::test {

// Confirmations as ScriptedPrompts answers them, and file choices from a queue
// (nothing left: the user cancelled).
class FilePrompts : public ScriptedPrompts {
public:
    QCoro::Task<std::optional<QString>> chooseFile(QWidget*, ui::FileRequest request) override {
        fileRequests.push_back(request);
        std::optional<QString> answer;
        if (!files.empty()) {
            answer = files.front();
            files.pop_front();
        }
        co_return answer;
    }

    std::deque<std::optional<QString>> files;
    std::vector<ui::FileRequest> fileRequests;
};

// One test's window, signed in to a fresh account on the suite's server.
class SignedInHarness {
public:
    static constexpr std::chrono::milliseconds kClearDelay{300};

    explicit SignedInHarness(const QString& serverUrl) {
        h.scope =
            std::make_unique<ui::AppScope>(ui::AppScope{h.controller(), *h.stack, *h.notices, prompts, {}});
        clipboard = std::make_unique<ui::SecureClipboard>(nullptr, kClearDelay);
        const QString email = QStringLiteral("id-") + QUuid::createUuid().toString(QUuid::Id128).left(12) +
                              QStringLiteral("@example.com");
        awaitTask(h.controller().initialize());
        awaitTask(h.controller().createAccount(email, QStringLiteral("correct horse battery"), serverUrl));
        h.stack->setFirstScreen(new QWidget);
        h.show();
    }

    AppController& controller() { return h.controller(); }
    ui::AppScope& scope() { return *h.scope; }

    // Opens the identities screen as the hook does (not awaited).
    ui::IdentitiesScreen* openScreen() {
        ui::openIdentitiesScreen(*h.scope, *clipboard);
        return dynamic_cast<ui::IdentitiesScreen*>(h.stack->top());
    }

    // Saves through the controller, as a screen would.
    Identity save(Identity identity) { return awaitTask(h.controller().saveIdentity(std::move(identity))); }

    // Declared first so they outlive the screens that refer to them.
    FilePrompts prompts;
    std::unique_ptr<ui::SecureClipboard> clipboard;
    ScreenHarness h;
};

// The visible dialog of a type opened over `parent`, waiting for it to appear.
template <typename T>
T* openDialog(QWidget* parent, int timeoutMs = 5000) {
    T* found = nullptr;
    waitUntil(
        [&] {
            for (T* dialog : parent->findChildren<T*>())
                if (dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

// True once no dialog of that type is shown over `parent` any more.
template <typename T>
bool dialogClosed(QWidget* parent, int timeoutMs = 5000) {
    return waitUntil(
        [&] {
            for (T* dialog : parent->findChildren<T*>())
                if (dialog->isVisible())
                    return false;
            return true;
        },
        timeoutMs);
}

// The suite's server, started once.
class IdentitiesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerFixture;
        started = server->start();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        VELMOR_REQUIRE_PEER(started, server->unavailableReason().toStdString());
        w = std::make_unique<SignedInHarness>(server->baseUrl());
        ASSERT_TRUE(w->controller().isUnlocked())
            << w->controller().error().value_or(QString()).toStdString();
    }
    void TearDown() override { w.reset(); }

    static inline ServerFixture* server = nullptr;
    static inline bool started = false;
    std::unique_ptr<SignedInHarness> w;
};

} // namespace velmor::test
