// The ~/.ssh/config reader over a fixture home folder that uses every keyword the
// import takes, Include with a glob, patterns with "?" and "!", "Host *" defaults,
// a Match block and values it cannot take.
#include "models/ssh_config.h"

#include <QDir>
#include <gtest/gtest.h>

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
