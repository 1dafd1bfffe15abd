// "Import from SSH config…" over an open vault, driven through its check boxes and
// buttons: what is ticked is what is imported, hosts the vault has are marked and
// skipped unless ticked, key files become identities (encrypted ones ask for their
// passphrase, public-key files are refused), and ProxyJump lists become chains of
// jump hosts or say on their row why they cannot; the vault's import row reads the
// file in the background and shows what it holds or why it could not be read.
#include "screen_harness.h"
#include "support/keygen.h"
#include "support/peers.h"
#include "support/wait.h"
#include "ui/elements/scroll_column.h"
#include "ui/screens/ssh_config_import.h"
#include "ui/screens/vault_screen.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace velmor;
using namespace velmor::ui;
using velmor::test::UnlockedVault;

namespace {

SshConfigHost entry(const QString& alias, const QString& address, const QString& user, qint64 port = 22) {
    SshConfigHost h;
    h.alias = alias;
    h.hostName = address;
    h.user = user;
    h.port = port;
    return h;
}

Host vaultHost(const QString& id, const QString& address, const QString& user, qint64 port = 22,
               std::optional<QString> jump = std::nullopt) {
    Host h;
    h.id = id;
    h.label = id;
    h.address = address;
    h.username = user;
    h.port = port;
    h.jumpHostId = std::move(jump);
    return h;
}

struct ImportDialog {
    explicit ImportDialog(QList<Host> vaultHosts, QList<SshConfigHost> hosts) : vault(std::move(vaultHosts)) {
        vault.h.stack->setFirstScreen(new QLabel(QStringLiteral("vault")));
        vault.h.show();
        SshConfigImport read;
        read.hosts = std::move(hosts);
        dialog = new SshConfigImportDialog(*vault.h.scope, read, vault.h.window.get());
        dialog->show();
    }
    ~ImportDialog() { delete dialog.data(); }

    QCheckBox* check(const QString& alias) const {
        for (QCheckBox* c : dialog->findChildren<QCheckBox*>())
            if (c->text() == alias)
                return c;
        return nullptr;
    }
    int index(const QString& alias) const {
        for (int i = 0; i < dialog->count(); ++i)
            if (dialog->findChild<QWidget*>(QStringLiteral("importRow%1").arg(i))->findChild<QCheckBox*>()->text() ==
                alias)
                return i;
        return -1;
    }
    QPushButton* importButton() const { return dialog->findChild<QPushButton*>(QStringLiteral("importButton")); }
    // Clicks Import and waits until the dialog has finished.
    bool runImport() {
        importButton()->click();
        return test::waitUntil([&] { return !dialog->outcome().isEmpty(); }, 60000);
    }
    std::optional<Host> stored(const QString& label) {
        for (const Host& h : vault.h.controller().hosts())
            if (h.label == label)
                return h;
        return std::nullopt;
    }
    int storedCount(const QString& label) {
        const QList<Host> hosts = vault.h.controller().hosts();
        return int(std::count_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.label == label; }));
    }

    UnlockedVault vault;
    QPointer<SshConfigImportDialog> dialog;
};

} // namespace

// Ticks decide; a host the vault already has (same address, port and user) starts
// marked and unticked, so it is imported only when ticked.
TEST(SshConfigImport, TicksDecideAndHostsTheVaultHasAreSkippedUnlessTicked) {
    const QList<Host> inVault{vaultHost(QStringLiteral("web"), QStringLiteral("web.example"), QStringLiteral("ada"))};
    const QList<SshConfigHost> config{
        entry(QStringLiteral("web"), QStringLiteral("WEB.example"), QStringLiteral("ada")),
        entry(QStringLiteral("web-admin"), QStringLiteral("web.example"), QStringLiteral("root")),
        entry(QStringLiteral("db"), QStringLiteral("db.internal"), QStringLiteral("ada"), 2222),
        entry(QStringLiteral("lab"), QStringLiteral("192.0.2.10"), QStringLiteral("ada")),
    };

    {
        ImportDialog d(inVault, config);
        const int web = d.index(QStringLiteral("web"));
        EXPECT_TRUE(d.dialog->isDuplicate(web));
        EXPECT_FALSE(d.check(QStringLiteral("web"))->isChecked());
        EXPECT_TRUE(d.dialog->findChild<QWidget*>(QStringLiteral("importRow%1").arg(web))
                        ->findChild<QLabel*>(QStringLiteral("duplicateMark")));
        // Another user on the same address is another host.
        EXPECT_FALSE(d.dialog->isDuplicate(d.index(QStringLiteral("web-admin"))));
        EXPECT_EQ(d.importButton()->text(), "Import 3 hosts");

        d.check(QStringLiteral("lab"))->click();
        d.check(QStringLiteral("web-admin"))->click();
        EXPECT_EQ(d.importButton()->text(), "Import 1 host");
        d.check(QStringLiteral("db"))->click();
        EXPECT_FALSE(d.importButton()->isEnabled()) << "nothing ticked";
        d.check(QStringLiteral("db"))->click();
        ASSERT_TRUE(d.runImport());
        EXPECT_EQ(d.dialog->outcome(), "Imported 1 host.");
        const auto db = d.stored(QStringLiteral("db"));
        ASSERT_TRUE(db);
        EXPECT_EQ(db->address, "db.internal");
        EXPECT_EQ(db->port, 2222);
        EXPECT_EQ(db->username, "ada");
        EXPECT_FALSE(d.stored(QStringLiteral("lab")));
        EXPECT_FALSE(d.stored(QStringLiteral("web-admin")));
        EXPECT_EQ(d.storedCount(QStringLiteral("web")), 1);
    }
    {
        // Ticked, the host the vault has is imported all the same.
        ImportDialog d(inVault, {config[0]});
        d.check(QStringLiteral("web"))->click();
        ASSERT_TRUE(d.runImport());
        EXPECT_EQ(d.dialog->outcome(), "Imported 1 host.");
        EXPECT_EQ(d.storedCount(QStringLiteral("web")), 2);
    }
}

// A key file becomes one key identity, shared by every host that names it. An encrypted
// one asks for its passphrase, again after a wrong one; cancelling, or a public-key
// file (refused with the key loader's sentence), imports the host without a key and
// says so.
TEST(SshConfigImport, KeyFilesBecomeIdentitiesAskingForPassphrases) {
    VELMOR_REQUIRE_KEYGEN(!test::keygenBinary().isEmpty());
    QTemporaryDir keys;
    const auto plain = test::makeKey(keys, QStringLiteral("id_plain"), QStringLiteral("ed25519"), QStringLiteral("p"));
    const auto locked = test::makeKey(keys, QStringLiteral("id_locked"), QStringLiteral("ed25519"),
                                      QStringLiteral("l"), QStringLiteral("open sesame"));
    const auto refused = test::makeKey(keys, QStringLiteral("id_refused"), QStringLiteral("ed25519"),
                                       QStringLiteral("r"), QStringLiteral("other"));
    ASSERT_TRUE(plain && locked && refused);

    QList<SshConfigHost> config;
    const auto withKey = [&](const QString& alias, const QString& file) {
        SshConfigHost h = entry(alias, alias + QStringLiteral(".example"), QStringLiteral("ada"));
        h.identityFiles = {keys.filePath(QStringLiteral("missing")), file};
        config << h;
    };
    withKey(QStringLiteral("plain-1"), plain->path);
    withKey(QStringLiteral("plain-2"), plain->path);
    withKey(QStringLiteral("plain-3"), plain->path);
    withKey(QStringLiteral("locked"), locked->path);
    withKey(QStringLiteral("cancelled"), refused->path);
    withKey(QStringLiteral("public"), plain->path + QStringLiteral(".pub"));

    ImportDialog d({}, config);
    auto& prompts = d.vault.h.prompts;
    prompts.passwords = {QStringLiteral("wrong"), QStringLiteral("open sesame"), std::nullopt};
    ASSERT_TRUE(d.runImport());

    ASSERT_EQ(prompts.passwordsAsked.size(), 3U);
    EXPECT_EQ(prompts.passwordsAsked[0].title, "Passphrase for id_locked");
    EXPECT_EQ(prompts.passwordsAsked[1].title, "Wrong passphrase for id_locked");
    EXPECT_EQ(prompts.passwordsAsked[2].title, "Passphrase for id_refused");
    EXPECT_EQ(prompts.passwordsAsked[0].fieldLabel, "Passphrase");

    const QList<Identity> identities = d.vault.h.controller().identities();
    ASSERT_EQ(identities.size(), 2);
    const auto plain1 = d.stored(QStringLiteral("plain-1"));
    const auto plain2 = d.stored(QStringLiteral("plain-2"));
    const auto plain3 = d.stored(QStringLiteral("plain-3"));
    const auto lockedHost = d.stored(QStringLiteral("locked"));
    ASSERT_TRUE(plain1 && plain2 && plain3 && lockedHost);
    ASSERT_TRUE(plain1->identityId);
    EXPECT_EQ(plain1->identityId, plain2->identityId);
    EXPECT_EQ(plain1->identityId, plain3->identityId);
    const auto plainIdentity = d.vault.h.controller().identityById(plain1->identityId);
    ASSERT_TRUE(plainIdentity);
    EXPECT_EQ(plainIdentity->type, IdentityType::Key);
    EXPECT_EQ(plainIdentity->privateKeyPem, plain->privateKey.trimmed());
    EXPECT_FALSE(plainIdentity->passphrase);
    const auto lockedIdentity = d.vault.h.controller().identityById(lockedHost->identityId);
    ASSERT_TRUE(lockedIdentity);
    EXPECT_EQ(lockedIdentity->passphrase, "open sesame");

    for (const char* alias : {"cancelled", "public"}) {
        const auto host = d.stored(QString::fromLatin1(alias));
        ASSERT_TRUE(host) << alias;
        EXPECT_FALSE(host->identityId) << alias;
    }
    const QString outcome = d.dialog->outcome();
    EXPECT_TRUE(outcome.startsWith(QStringLiteral("Imported 6 hosts. "))) << outcome.toStdString();
    EXPECT_TRUE(outcome.contains(QStringLiteral("cancelled: no passphrase given for ") + refused->path +
                                 QStringLiteral("; imported without its key.")))
        << outcome.toStdString();
    EXPECT_TRUE(outcome.contains(
        QStringLiteral("public: id_plain.pub holds a public key. Choose the private key file (the one without .pub).")))
        << outcome.toStdString();
}

// A passphrase that stays wrong is asked for a few times, then the host is imported
// without its key, saying so.
TEST(SshConfigImport, APassphraseThatStaysWrongGivesUp) {
    VELMOR_REQUIRE_KEYGEN(!test::keygenBinary().isEmpty());
    QTemporaryDir keys;
    const auto locked = test::makeKey(keys, QStringLiteral("id_locked"), QStringLiteral("ed25519"),
                                      QStringLiteral("l"), QStringLiteral("open sesame"));
    ASSERT_TRUE(locked);
    SshConfigHost h = entry(QStringLiteral("locked"), QStringLiteral("locked.example"), QStringLiteral("ada"));
    h.identityFiles = {locked->path};
    ImportDialog d({}, {h});
    d.vault.h.prompts.passwords = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    ASSERT_TRUE(d.runImport());
    EXPECT_EQ(d.vault.h.prompts.passwordsAsked.size(), 3U);
    EXPECT_EQ(d.dialog->outcome(), QStringLiteral("Imported 1 host. locked: the passphrase for ") + locked->path +
                                       QStringLiteral(" was wrong; imported without its key."));
    EXPECT_TRUE(d.vault.h.controller().identities().isEmpty());
}

// "ProxyJump a,b" is held by the host that says it, in that order: a is reached its own
// way, b straight through a, and neither a nor b changes (a direct connection to b stays
// direct). A list that names a host neither ticked nor in the vault, more than five
// hosts, or a loop says why on its row, and that host is imported without one.
TEST(SshConfigImport, ProxyJumpListsBecomeChains) {
    const QList<Host> inVault{
        vaultHost(QStringLiteral("edge"), QStringLiteral("edge.example"), QStringLiteral("ops")),
        vaultHost(QStringLiteral("gw"), QStringLiteral("gw.example"), QStringLiteral("ops"), 22, QStringLiteral("edge")),
    };
    const auto jumping = [](const QString& alias, const QString& proxyJump) {
        SshConfigHost h = entry(alias, alias + QStringLiteral(".internal"), QStringLiteral("ada"));
        h.proxyJump = proxyJump;
        return h;
    };
    const QList<SshConfigHost> config{
        entry(QStringLiteral("a"), QStringLiteral("a.example"), QStringLiteral("ada")),
        entry(QStringLiteral("b"), QStringLiteral("b.example"), QStringLiteral("ada")),
        jumping(QStringLiteral("chained"), QStringLiteral("a, ada@b")),
        jumping(QStringLiteral("through-vault"), QStringLiteral("edge.example,ops@gw.example:22")),
        // "gateway" is the file's name for the vault's gw: unticked, it stands for that host.
        entry(QStringLiteral("gateway"), QStringLiteral("gw.example"), QStringLiteral("ops")),
        jumping(QStringLiteral("by-alias"), QStringLiteral("edge.example,gateway")),
        jumping(QStringLiteral("unknown"), QStringLiteral("a,nowhere")),
        jumping(QStringLiteral("too-long"), QStringLiteral("a,b,a,b,a,b")),
        // gw is reached its own way (through edge), then b straight through gw.
        jumping(QStringLiteral("other-way"), QStringLiteral("gw.example,b")),
        // c's own list cannot be imported: c goes through nothing, and through-c passes
        // it straight after a.
        jumping(QStringLiteral("c"), QStringLiteral("nowhere")),
        jumping(QStringLiteral("through-c"), QStringLiteral("a,c")),
        jumping(QStringLiteral("loop-1"), QStringLiteral("loop-2")),
        jumping(QStringLiteral("loop-2"), QStringLiteral("loop-1")),
    };
    ImportDialog d(inVault, config);
    const auto note = [&](const char* alias) { return d.dialog->jumpNote(d.index(QString::fromLatin1(alias))); };
    const QString without = QStringLiteral(" Imported without a jump host.");
    EXPECT_EQ(note("chained"), "");
    EXPECT_EQ(note("through-vault"), "");
    EXPECT_FALSE(d.check(QStringLiteral("gateway"))->isChecked());
    EXPECT_EQ(note("by-alias"), "");
    EXPECT_EQ(note("unknown"), QStringLiteral("Jump host \u201cnowhere\u201d is neither ticked here nor in the vault.") +
                                   without);
    EXPECT_EQ(note("too-long"), QStringLiteral("Its ProxyJump names 6 jump hosts; at most 5 can be chained.") + without);
    EXPECT_EQ(note("other-way"), "");
    EXPECT_EQ(note("through-c"), "");
    EXPECT_EQ(note("loop-1"), QStringLiteral("The jump hosts lead back to this host. Choose another jump host.") +
                                  without);

    // The preview follows the ticks: a hop that is not ticked is not there.
    d.check(QStringLiteral("b"))->click();
    EXPECT_EQ(note("chained"), QStringLiteral("Jump host \u201cada@b\u201d is neither ticked here nor in the vault.") +
                                   without);
    EXPECT_TRUE(d.dialog->findChild<QWidget*>(QStringLiteral("importRow%1").arg(d.index(QStringLiteral("chained"))))
                    ->findChild<QLabel*>(QStringLiteral("jumpNote"))
                    ->isVisible());
    d.check(QStringLiteral("b"))->click();
    EXPECT_EQ(note("chained"), "");

    ASSERT_TRUE(d.runImport());
    const auto stored = [&](const char* label) {
        const auto h = d.stored(QString::fromLatin1(label));
        EXPECT_TRUE(h) << label;
        return h.value_or(Host{});
    };
    const Host a = stored("a");
    const Host b = stored("b");
    const Host c = stored("c");
    const QList<Host> vault = d.vault.h.controller().hosts();
    // The hops in passing order, as a connection takes them.
    const auto route = [&](const char* label) {
        QStringList labels;
        for (const Host& hop : jumpChain(stored(label), vault).hops)
            labels << hop.label;
        return labels;
    };
    EXPECT_FALSE(a.jumpHostId);
    EXPECT_FALSE(b.jumpHostId) << "b's own connection is left direct";
    EXPECT_TRUE(b.jumpHostIds.isEmpty());
    EXPECT_EQ(stored("chained").jumpHostIds, (QStringList{a.id, b.id}));
    EXPECT_EQ(stored("chained").jumpHostId, b.id);
    EXPECT_EQ(route("chained"), (QStringList{"a", "b"}));
    EXPECT_EQ(route("b"), QStringList());
    EXPECT_EQ(route("through-vault"), (QStringList{"edge", "gw"}));
    EXPECT_EQ(route("by-alias"), (QStringList{"edge", "gw"}));
    EXPECT_EQ(route("other-way"), (QStringList{"edge", "gw", "b"}));
    EXPECT_EQ(route("through-c"), (QStringList{"a", "c"}));
    EXPECT_EQ(d.storedCount(QStringLiteral("gateway")), 0);
    for (const char* refused : {"unknown", "too-long", "c", "loop-1", "loop-2"})
        EXPECT_FALSE(stored(refused).jumpHostId) << refused;
    EXPECT_FALSE(c.jumpHostId);
    const QString outcome = d.dialog->outcome();
    EXPECT_TRUE(outcome.startsWith(QStringLiteral("Imported 12 hosts. "))) << outcome.toStdString();
    EXPECT_TRUE(outcome.contains(QStringLiteral("unknown: Jump host \u201cnowhere\u201d is neither ticked")))
        << outcome.toStdString();
}

#ifndef Q_OS_WIN
// The vault's "Import from SSH config…", pressed: ~/.ssh/config is read away from the
// window (an Include of a FIFO no writer opens cannot hold it up) and its hosts are
// offered; a configuration whose Include nests too deep says why and offers nothing.
TEST(SshConfigImport, TheVaultsImportRowOffersTheHostsOrSaysWhyNot) {
    QTemporaryDir home;
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".ssh")));
    const QString ssh = home.filePath(QStringLiteral(".ssh/"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(ssh + QStringLiteral("fifo")).constData(), 0600), 0);
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", savedHome); });
    const auto write = [&](const QString& name, const QByteArray& text) {
        QFile f(ssh + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };

    UnlockedVault vault;
    auto* screen = new VaultScreen(*vault.h.scope);
    vault.h.stack->setFirstScreen(screen);
    vault.h.show();
    const auto openImport = [&]() -> SshConfigImportDialog* {
        // Below the hosts: scrolled into view first, as the user would.
        QWidget* row = screen->findChild<QWidget*>(QStringLiteral("importSshConfigRow"));
        screen->findChild<ScrollColumn*>()->ensureWidgetVisible(row);
        test::spin(50);
        QTest::mouseClick(row, Qt::LeftButton);
        SshConfigImportDialog* dialog = nullptr;
        test::waitUntil([&] { return (dialog = vault.h.window->findChild<SshConfigImportDialog*>()) != nullptr; },
                        10000);
        return dialog;
    };

    write(QStringLiteral("config"), "Include fifo\nHost web\n    HostName web.example\n    User ada\n");
    SshConfigImportDialog* dialog = openImport();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->count(), 1);
    EXPECT_TRUE(dialog->findChild<QCheckBox*>()->isChecked());
    EXPECT_EQ(dialog->findChild<QCheckBox*>()->text(), "web");
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("importNotes"))->text().contains("not a regular file"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !vault.h.window->findChild<SshConfigImportDialog*>(); }));

    QByteArray nested = "Host web\n";
    write(QStringLiteral("config"), "Include d1\n" + nested);
    for (int i = 1; i <= 17; ++i)
        write(QStringLiteral("d%1").arg(i), QStringLiteral("Include d%1\n").arg(i + 1).toUtf8());
    dialog = openImport();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->count(), 0);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("importIntro"))->text(),
              QStringLiteral("~/.ssh/config could not be read: ") + ssh +
                  QStringLiteral("d17: Include goes deeper than 16 files."));
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("importButton"))->isEnabled());
    EXPECT_TRUE(vault.h.controller().hosts().isEmpty());
}
#endif
