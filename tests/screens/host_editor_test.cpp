// The host editor driven through its widgets: initial values, validation on save,
// the identity drop-down, tags parsing, the failure notice and the keyboard.
#include "screen_harness.h"
#include "support/wait.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/primary_button.h"
#include "ui/elements/switch.h"
#include "ui/elements/text_area.h"
#include "ui/elements/text_field.h"
#include "ui/screens/host_editor_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using velmor::test::ScreenHarness;

namespace {

struct EditorFixture {
    explicit EditorFixture(std::optional<Host> host = std::nullopt, QList<Identity> identities = {}) {
        h.access().identities(std::move(identities));
        h.stack->setFirstScreen(new QLabel(QStringLiteral("vault")));
        screen = new HostEditorScreen(*h.scope, std::move(host));
        h.stack->push(screen);
        h.show();
    }
    TextField* field(const char* name) const { return screen->findChild<TextField*>(QLatin1String(name)); }
    void type(const char* name, const QString& text) const {
        QLineEdit* input = field(name)->input();
        input->clear();
        QTest::keyClicks(input, text);
    }
    PrimaryButton* saveButton() const {
        return screen->findChild<PrimaryButton*>(QStringLiteral("saveButton"));
    }
    DropDown* identities() const { return screen->findChild<DropDown*>(QStringLiteral("identityDropDown")); }
    QStringList entries() const {
        QStringList texts;
        for (int i = 0; i < identities()->count(); ++i)
            texts << identities()->itemText(i);
        return texts;
    }

    ScreenHarness h;
    HostEditorScreen* screen;
};

Identity makeIdentity(const QString& id, const QString& label, IdentityType type) {
    Identity i;
    i.id = id;
    i.label = label;
    i.type = type;
    return i;
}

} // namespace

TEST(HostEditor, NewHostStartsEmptyWithPort22) {
    EditorFixture f;
    EXPECT_FALSE(f.screen->isEditing());
    EXPECT_EQ(f.field("portField")->text(), "22");
    EXPECT_EQ(f.field("labelField")->text(), "");
    EXPECT_EQ(f.saveButton()->text(), "Add host");
    EXPECT_EQ(f.entries(), QStringList{"Ask for password on connect"});
    EXPECT_FALSE(f.screen->findChild<Switch*>()->isChecked());
    // Without the identities screens in the program, their buttons are disabled.
    EXPECT_FALSE(f.screen->findChild<QPushButton*>(QStringLiteral("manageIdentitiesButton"))->isEnabled());
    EXPECT_FALSE(f.screen->findChild<QPushButton*>(QStringLiteral("generateKeyButton"))->isEnabled());
}

TEST(HostEditor, EditingFillsTheFormFromTheHost) {
    Host host;
    host.id = QStringLiteral("h1");
    host.label = QStringLiteral("Web");
    host.address = QStringLiteral("web.example.com");
    host.port = 2222;
    host.username = QStringLiteral("deploy");
    host.tags = {QStringLiteral("prod"), QStringLiteral("eu")};
    host.identityId = QStringLiteral("k1");
    host.alwaysConnected = true;
    EditorFixture f(host, {makeIdentity("k1", "prod key", IdentityType::Key),
                           makeIdentity("p1", "db", IdentityType::Password)});
    EXPECT_TRUE(f.screen->isEditing());
    EXPECT_EQ(f.saveButton()->text(), "Save changes");
    EXPECT_EQ(f.field("labelField")->text(), "Web");
    EXPECT_EQ(f.field("addressField")->text(), "web.example.com");
    EXPECT_EQ(f.field("portField")->text(), "2222");
    EXPECT_EQ(f.field("usernameField")->text(), "deploy");
    EXPECT_EQ(f.field("tagsField")->text(), "prod, eu");
    EXPECT_TRUE(f.screen->findChild<Switch*>()->isChecked());
    EXPECT_EQ(f.entries(), QStringList({"Ask for password on connect", "prod key · key", "db · password"}));
    EXPECT_EQ(f.identities()->currentIndex(), 1);

    // The identity disappears (deleted elsewhere): the first entry shows.
    f.h.access().identities({makeIdentity("p1", "db", IdentityType::Password)}).notify();
    EXPECT_EQ(f.entries(), QStringList({"Ask for password on connect", "db · password"}));
    EXPECT_EQ(f.identities()->currentIndex(), 0);
    // Choosing an entry sets the identity.
    f.identities()->setCurrentIndex(1);
    emit f.identities()->activated(1);
    EXPECT_EQ(f.screen->identityId(), "p1");
}

TEST(HostEditor, ValidationOnSaveOnly) {
    struct Case {
        QString address, username, port;
        QString addressError, usernameError, portError;
    };
    const Case cases[] = {
        {"", "", "", "Hostname is required", "Username is required", "Invalid"},
        {"web server", "deploy", "22", "Hostname cannot contain spaces", "", ""},
        {"web.example.com", "   ", "0", "", "Username is required", "Invalid"},
        {"web.example.com", "deploy", "65536", "", "", "Invalid"},
        {"web.example.com", "deploy", "22a", "", "", "Invalid"},
        {"web.example.com", "deploy", "-1", "", "", "Invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(("'" + c.address + "' '" + c.username + "' '" + c.port + "'").toStdString());
        EditorFixture f;
        f.type("addressField", c.address);
        f.type("usernameField", c.username);
        f.type("portField", c.port);
        EXPECT_EQ(f.field("addressField")->errorText(), "");
        QTest::mouseClick(f.saveButton(), Qt::LeftButton);
        EXPECT_EQ(f.field("addressField")->errorText(), c.addressError);
        EXPECT_EQ(f.field("usernameField")->errorText(), c.usernameError);
        EXPECT_EQ(f.field("portField")->errorText(), c.portError);
        test::spin(20);
        // Nothing was attempted: no failure notice.
        EXPECT_FALSE(f.h.notices->isShowing());
    }
}

TEST(HostEditor, AcceptedInputsReachTheSaveAndAFailureShowsANotice) {
    struct Case {
        QString address, port;
    };
    // Bounds and blanks around values pass validation; the locked vault then refuses
    // the save, which is reported once and leaves the form as typed.
    const Case cases[] = {{"  web.example.com  ", " 2222 "}, {"10.0.0.5", "1"}, {"db", "65535"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString() + " / " + c.port.toStdString());
        EditorFixture f;
        f.type("addressField", c.address);
        f.type("usernameField", QStringLiteral("root"));
        f.type("portField", c.port);
        QTest::mouseClick(f.saveButton(), Qt::LeftButton);
        EXPECT_EQ(f.field("addressField")->errorText(), "");
        EXPECT_EQ(f.field("portField")->errorText(), "");
        ASSERT_TRUE(test::waitUntil([&] { return f.h.notices->isShowing(); }, 2000));
        EXPECT_EQ(f.h.notices->currentText(), "Could not save host: The vault is locked.");
        EXPECT_EQ(f.h.stack->top(), f.screen);
        EXPECT_EQ(f.field("addressField")->text(), c.address);
        EXPECT_FALSE(f.saveButton()->isBusy());
        EXPECT_TRUE(f.saveButton()->isEnabled());
    }
}

TEST(HostEditor, EnterInTagsSavesLikeTheButton) {
    EditorFixture f;
    f.field("tagsField")->input()->setFocus();
    QTest::keyClick(f.field("tagsField")->input(), Qt::Key_Return);
    EXPECT_EQ(f.field("addressField")->errorText(), "Hostname is required");
    // The keyboard lands in the first field that failed.
    EXPECT_EQ(QApplication::focusWidget(), f.field("addressField")->input());

    f.type("addressField", QStringLiteral("web.example.com"));
    f.type("usernameField", QStringLiteral("root"));
    f.field("tagsField")->input()->setFocus();
    QTest::keyClick(f.field("tagsField")->input(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return f.h.notices->isShowing(); }, 2000));
    EXPECT_EQ(f.h.notices->currentText(), "Could not save host: The vault is locked.");
}

TEST(HostEditor, EnterMovesThroughTheFormAndEscapeCloses) {
    EditorFixture f;
    f.field("labelField")->input()->setFocus();
    for (const char* next : {"addressField", "usernameField", "portField", "tagsField"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(QApplication::focusWidget(), f.field(next)->input()) << next;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), f.identities());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(f.h.stack->depth(), 0);
}

TEST(HostEditor, TagsParsing) {
    struct Case {
        QString text;
        QStringList tags;
    };
    const Case cases[] = {
        {"web, ,db,,web", {"web", "db", "web"}},
        {"", {}},
        {" , ,", {}},
        {"Prod , eu-west", {"Prod", "eu-west"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseTags(c.text), c.tags) << c.text.toStdString();
}

TEST(HostEditor, SwitchPanelTogglesAlwaysConnected) {
    EditorFixture f;
    auto* toggle = f.screen->findChild<Switch*>();
    QTest::mouseClick(f.screen->findChild<QWidget*>(QStringLiteral("alwaysConnectedPanel")), Qt::LeftButton,
                      Qt::NoModifier, QPoint(30, 20));
    EXPECT_TRUE(toggle->isChecked());
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(toggle->isChecked());
}

// Text fields stop taking input at sane lengths (QLineEdit's own limit is 32,767 and a
// plain text edit has none), so that a paste cannot grow a record past what the sync
// service accepts. A stored value that is already longer is shown whole, never cut.
TEST(HostEditor, FieldsStopAtTheirMaximumLengthsButKeepLongerStoredValues) {
    const struct {
        const char* field;
        int limit;
    } cases[] = {{"labelField", 256}, {"addressField", 255}, {"usernameField", 256}, {"tagsField", 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EditorFixture f;
        QLineEdit* input = f.field(c.field)->input();
        input->clear();
        input->insert(QString(c.limit - 1, QLatin1Char('a')));
        QTest::keyClicks(input, QStringLiteral("bcd"));
        EXPECT_EQ(input->text(), QString(c.limit - 1, QLatin1Char('a')) + QLatin1Char('b'));
        input->clear();
        input->insert(QString(100000, QLatin1Char('p'))); // as a paste arrives
        EXPECT_EQ(input->text().size(), c.limit);

        const QString stored(c.limit + 50, QLatin1Char('s'));
        f.field(c.field)->setText(stored);
        EXPECT_EQ(f.field(c.field)->text(), stored);
    }
}

TEST(TextAreaLimit, TypingAndPastingStopAtTheLimitAndStoredTextStaysWhole) {
    test::applyThemeOnce();
    TextArea area(QStringLiteral("Private key"));
    EXPECT_EQ(area.maxLength(), 64 * 1024);
    area.setMaxLength(10);
    area.show();
    QTest::keyClicks(area.input(), QStringLiteral("12345678"));
    QTest::keyClicks(area.input(), QStringLiteral("9xyz"));
    EXPECT_EQ(area.text(), "123456789x");

    // A paste into the middle keeps the text around it and drops the overflow.
    area.setText(QStringLiteral("abcdef"));
    QTextCursor cursor = area.input()->textCursor();
    cursor.setPosition(3);
    area.input()->setTextCursor(cursor);
    area.input()->insertPlainText(QStringLiteral("0123456789"));
    EXPECT_EQ(area.text(), "abc0123def");

    const QString stored(25, QLatin1Char('s'));
    area.setText(stored);
    EXPECT_EQ(area.text(), stored);
    QTest::keyClicks(area.input(), QStringLiteral("more"));
    EXPECT_EQ(area.text(), stored);
}
