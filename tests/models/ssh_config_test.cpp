// The ~/.ssh/config reader over a fixture home folder that uses every keyword the
// import takes, Include with a glob, patterns with "?" and "!", "Host *" defaults,
// a Match block and values it cannot take; and over generated homes whose Include
// lines try to run away.
#include "models/ssh_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

using namespace velmor;

namespace {

const QString kHome = QStringLiteral(VELMOR_SSH_CONFIG_FIXTURES "/home");

const SshConfigHost* find(const SshConfigImport& read, const char* alias) {
    for (const SshConfigHost& h : read.hosts)
        if (h.alias == QLatin1String(alias))
            return &h;
    return nullptr;
}

QStringList summaries(const QList<PortForward>& forwards) {
    QStringList out;
    for (const PortForward& f : forwards)
        out << f.summary();
    return out;
}

} // namespace

TEST(SshConfigImport, FixtureGivesEveryConcreteHostWithItsSettings) {
    const SshConfigImport read = readSshConfig(kHome + QStringLiteral("/.ssh/config"), kHome);
    QStringList aliases;
    for (const SshConfigHost& h : read.hosts)
        aliases << h.alias;
    // Included hosts come where the Include is; patterns and negations give no host.
    EXPECT_EQ(aliases, (QStringList{"lab", "db-primary", "db-replica", "bastion", "web01", "web99"}));

    struct Case {
        const char* alias;
        QString hostName, user;
        qint64 port;
        QString proxyJump;
        QStringList forwards, identityFiles;
    };
    const QString arrow = QString::fromUtf8(" \u2192 ");
    const Case cases[] = {
        {"lab", "192.0.2.10", "everyone", 22, "", {"D 127.0.0.1:1081"}, {kHome + "/.ssh/id_default"}},
        {"db-primary",
         "db-primary.internal.example",
         "postgres",
         5433,
         "bastion",
         {"L 127.0.0.1:15432" + arrow + "localhost:5432", "L [::1]:15433" + arrow + "[fe80::1]:5432"},
         {kHome + "/.ssh/id_db", kHome + "/.ssh/id_default"}},
        {"db-replica", "db-replica.internal.example", "postgres", 5433, "bastion", {}, {}},
        {"bastion",
         "bastion.example.net",
         "ops team",
         2222,
         "",
         {"D 127.0.0.1:1080", "R 0.0.0.0:9000" + arrow + "127.0.0.1:3000"},
         {kHome + "/.ssh/id bastion", kHome + "/.ssh/id_default"}},
        {"web01", "10.0.0.web01", "deploy", 2222, "", {}, {kHome + "/.ssh/id_default"}},
        // web99 is excluded from "web??" by its negation: no User deploy.
        {"web99", "10.0.0.web99", "everyone", 2222, "", {}, {kHome + "/.ssh/id_default"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        const SshConfigHost* h = find(read, c.alias);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hostName, c.hostName);
        EXPECT_EQ(h->user, c.user);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->proxyJump, c.proxyJump);
        if (QLatin1String(c.alias) != QLatin1String("db-replica")) {
            EXPECT_EQ(summaries(h->forwards), c.forwards);
            EXPECT_EQ(h->identityFiles, c.identityFiles);
        }
    }
    // The second name of a Host line shares its block.
    EXPECT_EQ(find(read, "db-replica")->forwards, find(read, "db-primary")->forwards);

    const QString notes = read.notes.join(QLatin1Char('\n'));
    EXPECT_TRUE(notes.contains("config, line 20: Match blocks are not imported.")) << notes.toStdString();
    EXPECT_TRUE(notes.contains("config, line 29: LocalForward notaport host:1 is not imported.")) << notes.toStdString();
    EXPECT_EQ(read.notes.size(), 2) << notes.toStdString();
}

TEST(SshConfigImport, PatternsAndUnreadableFiles) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*", "anything", true},    {"web??", "web01", true},         {"web??", "web1", false},
        {"*.example.net", "a.example.net", true}, {"*.example.net", "example.net", false},
        {"DB*", "db-primary", true}, {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sshPatternMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;

    const SshConfigImport missing = readSshConfig(kHome + QStringLiteral("/.ssh/none"), kHome);
    EXPECT_TRUE(missing.hosts.isEmpty());
    ASSERT_EQ(missing.notes.size(), 1);
    EXPECT_TRUE(missing.notes[0].contains("could not be read"));
}

namespace {

// A home folder of the test's own, its ~/.ssh/config and the files it includes.
struct ConfigHome {
    ConfigHome() { QDir(dir.path()).mkpath(QStringLiteral(".ssh")); }
    QString path(const QString& name) const { return dir.filePath(QStringLiteral(".ssh/") + name); }
    void write(const QString& name, const QByteArray& text) const {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    SshConfigImport read() const { return readSshConfig(path(QStringLiteral("config")), dir.path()); }

    QTemporaryDir dir;
};

QStringList aliasesOf(const SshConfigImport& read) {
    QStringList out;
    for (const SshConfigHost& h : read.hosts)
        out << h.alias;
    return out;
}

} // namespace

// Include is the user's, but read as untrusted text: a file that includes itself is read
// once, a FIFO is never opened to wait on, too deep a nesting or too many bytes in all
// stop the read with an error (nothing imported, as ssh refuses such a file), and a
// long line is never cut into a second one.
TEST(SshConfigImport, IncludeCannotRunAway) {
    const QByteArray host = "Host a\n    HostName a.example\n";
    {
        SCOPED_TRACE("a file that includes itself, and a loop through another");
        ConfigHome home;
        home.write("config", "Include config config config\nInclude loop\n" + host);
        home.write("loop", "Include config\nHost b\n");
        const SshConfigImport read = home.read();
        EXPECT_FALSE(read.error);
        EXPECT_EQ(aliasesOf(read), (QStringList{"b", "a"}));
        EXPECT_EQ(read.notes, (QStringList{home.path("config") + " includes itself; read once."}));
    }
#ifndef Q_OS_WIN
    {
        SCOPED_TRACE("a FIFO no writer ever opens");
        ConfigHome home;
        ASSERT_EQ(::mkfifo(QFile::encodeName(home.path("fifo")).constData(), 0600), 0);
        home.write("config", "Include fifo\n" + host);
        const SshConfigImport read = home.read();
        EXPECT_EQ(aliasesOf(read), QStringList{"a"});
        EXPECT_EQ(read.notes, (QStringList{home.path("fifo") + " could not be read: not a regular file"}));
    }
#endif
    for (const int depth : {16, 17}) {
        SCOPED_TRACE(depth);
        ConfigHome home;
        home.write("config", "Include d1\n" + host);
        for (int i = 1; i <= depth; ++i)
            home.write(QStringLiteral("d%1").arg(i), i < depth ? QStringLiteral("Include d%1\n").arg(i + 1).toUtf8()
                                                               : QByteArray("Host deepest\n"));
        const SshConfigImport read = home.read();
        if (depth == 16) {
            EXPECT_FALSE(read.error);
            EXPECT_EQ(aliasesOf(read), (QStringList{"deepest", "a"}));
        } else {
            EXPECT_EQ(read.error, home.path("d17") + ": Include goes deeper than 16 files.");
            EXPECT_TRUE(read.hosts.isEmpty());
            EXPECT_TRUE(read.notes.isEmpty());
        }
    }
    {
        SCOPED_TRACE("three includes at every level: 3^12 files of 1 KiB");
        ConfigHome home;
        home.write("config", "Include l0\n" + host);
        for (int i = 0; i < 12; ++i)
            home.write(QStringLiteral("l%1").arg(i),
                       QStringLiteral("Include l%1 l%1 l%1\n# ").arg(i + 1).toUtf8() + QByteArray(1024, 'x'));
        home.write("l12", "# " + QByteArray(1024, 'x'));
        const SshConfigImport read = home.read();
        EXPECT_EQ(read.error, QStringLiteral("The configuration files hold more than 4 MiB in all."));
        EXPECT_TRUE(read.hosts.isEmpty());
    }
    {
        SCOPED_TRACE("a comment longer than 64 KiB ending in what reads like a setting");
        ConfigHome home;
        home.write("config", "Host a\n#" + QByteArray(65534, ' ') + "User mallory\n" + "Host b\n");
        const SshConfigImport read = home.read();
        EXPECT_EQ(aliasesOf(read), (QStringList{"a", "b"}));
        ASSERT_FALSE(read.hosts.isEmpty());
        EXPECT_EQ(read.hosts[0].user, "");
    }
}
