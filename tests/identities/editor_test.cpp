// The identity editor driven through its widgets, saving for real into a signed-in
// vault: the validation table, OpenSSH, encrypted OpenSSH and PEM keys with and without
// a public key line, the match check, what is kept when only the label changes, the
// switch from key to password, the failure notice, and loading a key from a file.
#include "identities_harness.h"
#include "ssh/ssh_key_generator.h"
#include "ssh/ssh_public_key.h"
#include "ui/elements/busy_button.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/notices.h"
#include "ui/elements/text_area.h"
#include "ui/elements/text_field.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace velmor;
using namespace velmor::ui;
using namespace velmor::test;

namespace {

const QString kPemKey =
    QStringLiteral("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIK\n-----END PRIVATE KEY-----\n");

// Drives one open editor.
struct Editor {
    IdentityEditorDialog* d;

    void setLine(TextField* field, const QString& text) const {
        field->input()->clear();
        QTest::keyClicks(field->input(), text);
    }
    void label(const QString& text) const { setLine(d->labelField(), text); }
    void password(const QString& text) const { setLine(d->passwordField(), text); }
    void passphrase(const QString& text) const { setLine(d->passphraseField(), text); }
    // Pasted, as a user does with keys.
    void privateKey(const QString& text) const {
        d->privateKeyField()->input()->clear();
        d->privateKeyField()->input()->insertPlainText(text);
    }
    void publicKey(const QString& text) const {
        d->publicKeyField()->input()->clear();
        d->publicKeyField()->input()->insertPlainText(text);
    }
    void type(IdentityType type) const {
        QTest::mouseClick(type == IdentityType::Key ? d->keySegment() : d->passwordSegment(), Qt::LeftButton);
    }
    void save() const { QTest::mouseClick(d->saveButton(), Qt::LeftButton); }
};

class EditorTest : public IdentitiesTest {
protected:
    void SetUp() override {
        IdentitiesTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        screen = w->openScreen();
        ASSERT_NE(screen, nullptr);
    }

    Editor open(std::optional<Identity> identity = std::nullopt) {
        screen->openEditor(std::move(identity));
        auto* dialog = openDialog<IdentityEditorDialog>(screen);
        EXPECT_NE(dialog, nullptr);
        return Editor{dialog};
    }
    bool closed() { return dialogClosed<IdentityEditorDialog>(screen); }

    // The one identity with this label in the controller's list.
    std::optional<Identity> stored(const QString& label) {
        for (const Identity& identity : w->controller().identities())
            if (identity.label == label)
                return identity;
        return std::nullopt;
    }

    QTemporaryDir keys;
    IdentitiesScreen* screen = nullptr;
};

struct ValidationCase {
    const char* name;
    IdentityType type;
    QString label, password, key, publicKey;
    // Expected messages under Label, Password, Private key, Public key ("" for none).
    QString labelError, passwordError, keyError, publicKeyError;
};

TEST_F(EditorTest, ValidationTable) {
    const QString lineHint = QStringLiteral("Paste a line like ssh-ed25519 AAAA\u2026");
    const QString notKey = QStringLiteral("That does not look like a PEM/OpenSSH key");
    const ValidationCase cases[] = {
        {"empty password form", IdentityType::Password, "", "", "", "", "Label is required",
         "Password is required", "", ""},
        {"blank label; a password of spaces is a password", IdentityType::Password, "   ", "   ", "", "",
         "Label is required", "", "", ""},
        {"key fields are not checked for a password", IdentityType::Password, "", "", "nonsense", "ssh-x",
         "Label is required", "Password is required", "", ""},
        {"empty key", IdentityType::Key, "k", "", "", "", "", "", "Paste your private key", ""},
        {"blank key", IdentityType::Key, "k", "", " \n\t ", "", "", "", "Paste your private key", ""},
        {"not a key", IdentityType::Key, "k", "", "hello world", "", "", "", notKey, ""},
        {"marker is case-sensitive", IdentityType::Key, "k", "", "-----BEGIN OPENSSH private key-----", "",
         "", "", notKey, ""},
        {"one word", IdentityType::Key, "k", "", kPemKey, "ssh-ed25519", "", "", "", lineHint},
        {"blob not Base64", IdentityType::Key, "k", "", kPemKey, "ssh-ed25519 not*base64!", "", "", "",
         lineHint},
        {"unknown type word", IdentityType::Key, "k", "", kPemKey, "rsa-ssh AAAAB3NzaC1yc2E=", "", "", "",
         lineHint},
        {"all wrong at once", IdentityType::Key, "", "", "", "AAAA", "Label is required", "",
         "Paste your private key", lineHint},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = w->controller().identities().size();
        Editor e = open();
        ASSERT_NE(e.d, nullptr);
        e.type(c.type);
        e.label(c.label);
        e.password(c.password);
        e.privateKey(c.key);
        e.publicKey(c.publicKey);
        e.save();
        test::spin(50);
        EXPECT_EQ(e.d->labelField()->errorText(), c.labelError);
        EXPECT_EQ(e.d->passwordField()->errorText(), c.passwordError);
        EXPECT_EQ(e.d->privateKeyField()->errorText(), c.keyError);
        EXPECT_EQ(e.d->publicKeyField()->errorText(), c.publicKeyError);
        EXPECT_EQ(w->controller().identities().size(), before) << "nothing is saved";
        EXPECT_TRUE(e.d->isVisible());
        QTest::mouseClick(e.d->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(closed());
    }

    // Lines that pass: the type word only needs its prefix, and the blob is not parsed.
    int n = 0;
    for (const QString& line :
         {QStringLiteral("sk-ssh-ed25519@openssh.com AAAA"),
          QStringLiteral("ecdsa-anything AAAA comment words"), QStringLiteral("  ssh-whatever\tAAAA  ")}) {
        SCOPED_TRACE(line.toStdString());
        const QString label = QStringLiteral("accepted %1").arg(++n);
        Editor e = open();
        e.type(IdentityType::Key);
        e.label(label);
        e.privateKey(kPemKey);
        e.publicKey(line);
        e.save();
        ASSERT_TRUE(closed());
        const auto saved = stored(label);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->publicKey, line.trimmed());
        EXPECT_EQ(saved->publicKeyFingerprint, sshFingerprintFromLine(line));
    }
}

TEST_F(EditorTest, PasswordIdentityKeepsItsSpacesAndFailuresKeepTheDialogOpen) {
    Editor e = open();
    EXPECT_EQ(e.d->windowTitle(), "New identity");
    EXPECT_EQ(e.d->type(), IdentityType::Password);
    EXPECT_TRUE(e.d->passwordSegment()->isChecked());
    EXPECT_EQ(e.d->passwordField()->input()->echoMode(), QLineEdit::Password);
    QTest::mouseClick(e.d->passwordField()->obscureToggle(), Qt::LeftButton);
    EXPECT_EQ(e.d->passwordField()->input()->echoMode(), QLineEdit::Normal);
    e.label(QStringLiteral("  Root  "));
    e.password(QStringLiteral("  pw  "));
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("Root"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->type, IdentityType::Password);
    EXPECT_EQ(saved->password, "  pw  ");
    EXPECT_FALSE(saved->privateKeyPem || saved->passphrase || saved->publicKey ||
                 saved->publicKeyFingerprint);
    EXPECT_EQ(saved->createdAt, w->h.clock.nowMillis());
    EXPECT_EQ(saved->updatedAt, saved->createdAt);
    EXPECT_EQ(QUuid(saved->id).version(), QUuid::Random);

    // A failing save: a notice, and the dialog keeps what was typed.
    w->controller().lock();
    Editor again = open();
    again.label(QStringLiteral("After lock"));
    again.password(QStringLiteral("secret"));
    again.save();
    EXPECT_TRUE(waitUntil(
        [&] { return w->h.notices->currentText() == "Could not save identity: The vault is locked."; }));
    EXPECT_TRUE(again.d->isVisible());
    EXPECT_FALSE(again.d->saving());
    EXPECT_TRUE(again.d->saveButton()->isEnabled());
    EXPECT_EQ(again.d->labelField()->text(), "After lock");
}

TEST_F(EditorTest, OpenSshPrivateKeyGetsItsPublicKeyAndFingerprint) {
    VELMOR_REQUIRE_KEYGEN(!keygenBinary().isEmpty());
    const auto plain =
        makeKey(keys, QStringLiteral("plain"), QStringLiteral("ed25519"), QStringLiteral("laptop"));
    const auto locked = makeKey(keys, QStringLiteral("locked"), QStringLiteral("ed25519"),
                                QStringLiteral("usb"), QStringLiteral("pass phrase"));
    ASSERT_TRUE(plain && locked);
    const QString blob = plain->publicLine.split(QLatin1Char(' ')).at(1);

    Editor e = open();
    e.type(IdentityType::Key);
    EXPECT_EQ(e.d->privateKeyField()->hint(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(e.d->publicKeyField()->helpText(), "Leave empty to derive it from an OpenSSH private key.");
    EXPECT_FALSE(e.d->exportButton()->isVisible()) << "only for stored key identities";
    e.label(QStringLiteral("  Laptop key "));
    // Stored trimmed.
    e.privateKey(QStringLiteral("\n  ") + plain->privateKey + QStringLiteral("\n\n"));
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("Laptop key"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->type, IdentityType::Key);
    EXPECT_EQ(saved->privateKeyPem, plain->privateKey.trimmed());
    EXPECT_EQ(saved->publicKey, QStringLiteral("ssh-ed25519 ") + blob + QStringLiteral(" Laptop key"));
    EXPECT_EQ(saved->publicKeyFingerprint, plain->fingerprint);
    EXPECT_FALSE(saved->passphrase.has_value());

    // Encrypted: the public half is read without the passphrase, which is kept as typed.
    Editor second = open();
    second.type(IdentityType::Key);
    second.label(QStringLiteral("USB key"));
    second.privateKey(locked->privateKey);
    second.passphrase(QStringLiteral("pass phrase "));
    EXPECT_EQ(second.d->passphraseField()->input()->echoMode(), QLineEdit::Password);
    second.save();
    ASSERT_TRUE(closed());
    const auto usb = stored(QStringLiteral("USB key"));
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->passphrase, "pass phrase ");
    EXPECT_EQ(usb->publicKeyFingerprint, locked->fingerprint);
}

TEST_F(EditorTest, PublicKeyMustMatchAnOpenSshPrivateKey) {
    VELMOR_REQUIRE_KEYGEN(!keygenBinary().isEmpty());
    const auto mine = makeKey(keys, QStringLiteral("mine"), QStringLiteral("ed25519"),
                              QStringLiteral("me@host"), QStringLiteral("pass phrase"));
    const auto other = makeKey(keys, QStringLiteral("other"), QStringLiteral("ed25519"), QStringLiteral("x"));
    ASSERT_TRUE(mine && other);
    const QString blob = mine->publicLine.split(QLatin1Char(' ')).at(1);

    Editor e = open();
    e.type(IdentityType::Key);
    e.label(QStringLiteral("Mine"));
    e.privateKey(mine->privateKey);
    e.publicKey(other->publicLine);
    e.save();
    test::spin(50);
    EXPECT_EQ(e.d->keyError(), "The public key does not match the private key.");
    EXPECT_TRUE(e.d->keyErrorLabel()->isVisible());
    EXPECT_EQ(e.d->keyErrorLabel()->text(), "The public key does not match the private key.");
    EXPECT_TRUE(e.d->isVisible());
    EXPECT_TRUE(w->controller().identities().isEmpty());
    // Switching the type keeps the message.
    e.type(IdentityType::Password);
    e.type(IdentityType::Key);
    EXPECT_TRUE(e.d->keyErrorLabel()->isVisible());

    // The same blob with another comment is accepted, and stored as pasted (trimmed).
    const QString line = QStringLiteral("ssh-ed25519 ") + blob + QStringLiteral("   another comment");
    e.publicKey(QStringLiteral("  ") + line + QStringLiteral("\n"));
    e.save();
    ASSERT_TRUE(closed());
    auto saved = stored(QStringLiteral("Mine"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->publicKey, line);
    EXPECT_EQ(saved->publicKeyFingerprint, mine->fingerprint);

    // So is another type word: only the blob is compared.
    Editor typed = open();
    typed.type(IdentityType::Key);
    typed.label(QStringLiteral("Typed"));
    typed.privateKey(mine->privateKey);
    typed.publicKey(QStringLiteral("ssh-rsa ") + blob);
    typed.save();
    ASSERT_TRUE(closed());
    ASSERT_TRUE(stored(QStringLiteral("Typed")));
}

TEST_F(EditorTest, PemKeyAcceptsAnyWellFormedLine) {
    VELMOR_REQUIRE_KEYGEN(!keygenBinary().isEmpty());
    const auto pem = makeKey(keys, QStringLiteral("pem"), QStringLiteral("rsa"), QStringLiteral("old"),
                             QString(), {QStringLiteral("-m"), QStringLiteral("PEM")});
    const auto unrelated =
        makeKey(keys, QStringLiteral("ed"), QStringLiteral("ed25519"), QStringLiteral("x"));
    ASSERT_TRUE(pem && unrelated);
    ASSERT_TRUE(pem->privateKey.startsWith(QLatin1String("-----BEGIN RSA PRIVATE KEY-----")));

    Editor e = open();
    e.type(IdentityType::Key);
    e.label(QStringLiteral("Legacy"));
    e.privateKey(pem->privateKey);
    e.publicKey(unrelated->publicLine);
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("Legacy"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->publicKey, unrelated->publicLine);
    EXPECT_EQ(saved->publicKeyFingerprint, unrelated->fingerprint);

    // Without a line nothing can be derived from a PEM key.
    Editor bare = open();
    bare.type(IdentityType::Key);
    bare.label(QStringLiteral("Legacy bare"));
    bare.privateKey(pem->privateKey);
    bare.save();
    ASSERT_TRUE(closed());
    const auto plain = stored(QStringLiteral("Legacy bare"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->publicKey || plain->publicKeyFingerprint);
    EXPECT_EQ(identitySubtitle(*plain), "SSH private key");
}

TEST_F(EditorTest, APastedPrivateKeyIsMaskedUntilRevealed) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("pasted"));
    Editor e = open();
    e.type(IdentityType::Key);
    TextArea* privateKey = e.d->privateKeyField();
    QPlainTextEdit* box = privateKey->input();

    // Typed text stays on screen; only a paste into an empty box is masked.
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("x"));
    EXPECT_TRUE(privateKey->textShown());
    box->clear();

    QGuiApplication::clipboard()->setText(key.privateKeyText);
    box->setFocus();
    box->paste();
    EXPECT_EQ(privateKey->text(), key.privateKeyText);
    EXPECT_FALSE(privateKey->textShown());
    QTest::mouseClick(privateKey->revealButton(), Qt::LeftButton);
    EXPECT_TRUE(privateKey->textShown());

    // The public key is no secret: a paste stays visible.
    QGuiApplication::clipboard()->setText(key.publicKeyLine);
    e.d->publicKeyField()->input()->paste();
    EXPECT_TRUE(e.d->publicKeyField()->textShown());

    e.label(QStringLiteral("Pasted"));
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("Pasted"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->privateKeyPem, key.privateKeyText.trimmed());
}

TEST_F(EditorTest, EditingOnlyTheLabelKeepsTheStoredPublicKey) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("made"));
    Identity original;
    original.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    original.label = QStringLiteral("Deploy");
    original.type = IdentityType::Key;
    original.privateKeyPem = key.privateKeyText;
    original.publicKey = QStringLiteral("  ") + key.publicKeyLine + QStringLiteral("  ");
    // Not the line's real fingerprint: shows that nothing is recomputed.
    original.publicKeyFingerprint = QStringLiteral("SHA256:kept-as-stored");
    const Identity stored0 = w->save(original);
    w->h.clock.advance(60000);

    Editor e = open(stored0);
    EXPECT_EQ(e.d->windowTitle(), "Edit identity");
    EXPECT_TRUE(e.d->keySegment()->isChecked());
    EXPECT_TRUE(e.d->exportButton()->isVisible());
    // The stored private key is hidden until revealed.
    TextArea* privateKey = e.d->privateKeyField();
    EXPECT_FALSE(privateKey->textShown());
    EXPECT_EQ(privateKey->revealButton()->toolTip(), "Reveal private key");
    QTest::mouseClick(privateKey->revealButton(), Qt::LeftButton);
    EXPECT_TRUE(privateKey->textShown());
    EXPECT_EQ(privateKey->revealButton()->toolTip(), "Hide private key");

    e.label(QStringLiteral("Deploy (prod)"));
    e.save();
    ASSERT_TRUE(closed());
    auto saved = stored(QStringLiteral("Deploy (prod)"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, stored0.id);
    EXPECT_EQ(saved->publicKey, original.publicKey) << "kept exactly, blanks included";
    EXPECT_EQ(saved->publicKeyFingerprint, "SHA256:kept-as-stored");
    EXPECT_EQ(saved->createdAt, stored0.createdAt);
    EXPECT_EQ(saved->updatedAt, stored0.createdAt + 60000);

    // Clearing the line lets the controller derive it again, with the label as comment.
    Editor cleared = open(*saved);
    cleared.publicKey(QString());
    cleared.save();
    ASSERT_TRUE(closed());
    saved = stored(QStringLiteral("Deploy (prod)"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->publicKey,
              key.publicKeyLine.section(QLatin1Char(' '), 0, 1) + QStringLiteral(" Deploy (prod)"));
    EXPECT_EQ(saved->publicKeyFingerprint, key.fingerprint);
}

TEST_F(EditorTest, SwitchingAKeyIdentityToPasswordStoresNoKeyMaterial) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("k"));
    Identity original;
    original.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    original.label = QStringLiteral("Switch me");
    original.type = IdentityType::Key;
    original.privateKeyPem = key.privateKeyText;
    original.passphrase = QStringLiteral("unused");
    const Identity stored0 = w->save(original);
    ASSERT_TRUE(stored0.publicKey.has_value());

    Editor e = open(stored0);
    e.type(IdentityType::Password);
    EXPECT_FALSE(e.d->privateKeyField()->isVisible());
    EXPECT_FALSE(e.d->exportButton()->isVisible());
    // Every field keeps its contents across the switch.
    e.type(IdentityType::Key);
    EXPECT_EQ(e.d->privateKeyField()->text(), key.privateKeyText);
    EXPECT_EQ(e.d->passphraseField()->text(), "unused");
    e.type(IdentityType::Password);
    e.password(QStringLiteral("hunter2"));
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("Switch me"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->type, IdentityType::Password);
    EXPECT_EQ(saved->password, "hunter2");
    EXPECT_FALSE(saved->privateKeyPem.has_value());
    EXPECT_FALSE(saved->passphrase.has_value());
    EXPECT_FALSE(saved->publicKey.has_value());
    EXPECT_FALSE(saved->publicKeyFingerprint.has_value());
    const Json json = saved->toJson();
    for (const char* field : {"privateKeyPem", "passphrase", "publicKey", "publicKeyFingerprint"})
        EXPECT_TRUE(json.at(field).is_null()) << field;
}

TEST_F(EditorTest, LoadsAPrivateKeyFromAFile) {
    VELMOR_REQUIRE_KEYGEN(!keygenBinary().isEmpty());
    const auto key =
        makeKey(keys, QStringLiteral("id_ed25519"), QStringLiteral("ed25519"), QStringLiteral("f"));
    ASSERT_TRUE(key);
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(keys.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QString big = write(QStringLiteral("big"), QByteArray(kMaxKeyFileBytes + 1, 'A'));
    const QString binary = write(QStringLiteral("binary.der"), QByteArray("\x30\x82\x00\x01\x00", 5));
    const QString empty = write(QStringLiteral("blank"), QByteArray("  \n"));
    const QString fits = write(QStringLiteral("fits"), QByteArray(kMaxKeyFileBytes, 'A'));

    Editor e = open();
    e.type(IdentityType::Key);
    TextArea* field = e.d->privateKeyField();
    struct Refusal {
        std::optional<QString> path;
        QString message;
    };
    const Refusal refusals[] = {
        {std::nullopt, QString()}, // cancelled: nothing happens
        {keys.filePath(QStringLiteral("missing")), QStringLiteral("Could not read missing: ")},
        {keys.path(), QStringLiteral(": it is a folder.")},
        {big, QStringLiteral("big is larger than 64 KiB, too large for a key file.")},
        {binary, QStringLiteral("binary.der is not a text key file.")},
        {empty, QStringLiteral("blank is empty.")},
        {key->path + QStringLiteral(".pub"),
         QStringLiteral(
             "id_ed25519.pub holds a public key. Choose the private key file (the one without .pub).")},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.path.value_or(QStringLiteral("(cancelled)")).toStdString());
        w->prompts.files = {r.path};
        QTest::mouseClick(e.d->loadFileButton(), Qt::LeftButton);
        test::spin(30);
        EXPECT_TRUE(field->text().isEmpty());
        if (r.message.isEmpty())
            EXPECT_TRUE(field->errorText().isEmpty());
        else
            EXPECT_TRUE(field->errorText().contains(r.message)) << field->errorText().toStdString();
    }
    ASSERT_FALSE(w->prompts.fileRequests.empty());
    EXPECT_EQ(w->prompts.fileRequests.front().title, "Load private key");

    // 64 KiB exactly is read (it is not a key, which Save then says).
    w->prompts.files = {fits};
    QTest::mouseClick(e.d->loadFileButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return field->text().size() == kMaxKeyFileBytes; }));

    // A real key: read into the field, hidden, and saved like a pasted one.
    w->prompts.files = {key->path};
    QTest::mouseClick(e.d->loadFileButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return field->text() == key->privateKey; }));
    EXPECT_FALSE(field->textShown());
    EXPECT_TRUE(field->errorText().isEmpty());
    e.label(QStringLiteral("From file"));
    e.save();
    ASSERT_TRUE(closed());
    const auto saved = stored(QStringLiteral("From file"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->privateKeyPem, key->privateKey.trimmed());
    EXPECT_EQ(saved->publicKeyFingerprint, key->fingerprint);
}

} // namespace
