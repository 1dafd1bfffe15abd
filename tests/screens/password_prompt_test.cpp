// The real password dialog (DialogPrompts::askPassword), as the terminal screen opens
// it: typed into and answered through its widgets.
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/prompts.h"
#include "ui/elements/text_field.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>
#include <optional>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;
using velmor::test::waitUntil;

namespace {

struct Answer {
    bool done = false;
    std::optional<QString> password;
};

QCoro::Task<> ask(Prompts& prompts, QWidget* parent, PasswordRequest request, Answer* answer) {
    answer->password = co_await prompts.askPassword(parent, std::move(request));
    answer->done = true;
}

enum class Action { Enter, KeypadEnter, Connect, Cancel, Escape };

struct PromptFixture {
    PromptFixture() {
        h.show();
        PasswordRequest request;
        request.title = QStringLiteral("Password for deploy");
        request.detail = QStringLiteral("deploy@example.com:22");
        task = ask(prompts, h.window.get(), request, &answer);
        waitUntil([this] {
            dialog = h.window->findChild<QDialog*>(QStringLiteral("passwordPrompt"));
            return dialog && dialog->isVisible();
        });
    }

    QLineEdit* input() const {
        return dialog->findChild<TextField*>(QStringLiteral("passwordField"))->input();
    }

    void act(Action action) {
        switch (action) {
        case Action::Enter:
            QTest::keyClick(input(), Qt::Key_Return);
            break;
        case Action::KeypadEnter:
            QTest::keyClick(input(), Qt::Key_Enter, Qt::KeypadModifier);
            break;
        case Action::Connect:
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")),
                              Qt::LeftButton);
            break;
        case Action::Cancel:
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")),
                              Qt::LeftButton);
            break;
        case Action::Escape:
            QTest::keyClick(input(), Qt::Key_Escape);
            break;
        }
    }

    ScreenHarness h;
    DialogPrompts prompts;
    Answer answer;
    QPointer<QDialog> dialog;
    QCoro::Task<> task;
};

} // namespace

TEST(PasswordPrompt, OpensWithTheHostAndAFocusedHiddenField) {
    PromptFixture f;
    ASSERT_TRUE(f.dialog);
    EXPECT_EQ(f.dialog->findChild<QLabel*>(QStringLiteral("promptTitle"))->text(), "Password for deploy");
    EXPECT_EQ(f.dialog->findChild<QLabel*>(QStringLiteral("promptDetail"))->text(), "deploy@example.com:22");
    EXPECT_TRUE(waitUntil([&] { return f.input()->hasFocus(); }));
    EXPECT_EQ(f.input()->echoMode(), QLineEdit::Password);
    auto* field = f.dialog->findChild<TextField*>(QStringLiteral("passwordField"));
    QTest::mouseClick(field->obscureToggle(), Qt::LeftButton);
    EXPECT_EQ(f.input()->echoMode(), QLineEdit::Normal);
    f.act(Action::Cancel);
    EXPECT_TRUE(waitUntil([&] { return f.answer.done; }));
}

TEST(PasswordPrompt, AnswersTheTextExactlyAsTypedOrNothing) {
    struct Case {
        const char* what;
        QString typed;
        Action action;
        std::optional<QString> answer;
    } cases[] = {
        {"Enter connects", "secret", Action::Enter, "secret"},
        {"keypad Enter connects", "secret", Action::KeypadEnter, "secret"},
        {"Connect", "secret", Action::Connect, "secret"},
        {"surrounding spaces are kept (Enter)", "  pass  ", Action::Enter, "  pass  "},
        {"surrounding spaces are kept (Connect)", "  pass  ", Action::Connect, "  pass  "},
        {"only spaces is a password", "   ", Action::Enter, "   "},
        {"Cancel", "secret", Action::Cancel, std::nullopt},
        {"Escape", "secret", Action::Escape, std::nullopt},
    };
    for (const Case& c : cases) {
        PromptFixture f;
        ASSERT_TRUE(f.dialog) << c.what;
        QTest::keyClicks(f.input(), c.typed);
        f.act(c.action);
        ASSERT_TRUE(waitUntil([&] { return f.answer.done; })) << c.what;
        EXPECT_EQ(f.answer.password, c.answer) << c.what;
        EXPECT_TRUE(waitUntil([&] { return f.dialog.isNull(); })) << c.what << ": the dialog is gone";
    }
}

TEST(PasswordPrompt, AnEmptyFieldIsIgnored) {
    for (const Action action : {Action::Enter, Action::KeypadEnter, Action::Connect}) {
        PromptFixture f;
        ASSERT_TRUE(f.dialog);
        f.act(action);
        velmor::test::spin(50);
        EXPECT_FALSE(f.answer.done) << static_cast<int>(action);
        ASSERT_TRUE(f.dialog && f.dialog->isVisible()) << static_cast<int>(action) << ": still open";

        // The same dialog still answers once something is typed.
        QTest::keyClicks(f.input(), QStringLiteral(" x"));
        f.act(action);
        ASSERT_TRUE(waitUntil([&] { return f.answer.done; })) << static_cast<int>(action);
        EXPECT_EQ(f.answer.password, QStringLiteral(" x"));
    }
}
