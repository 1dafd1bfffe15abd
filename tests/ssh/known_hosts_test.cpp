// The file of host-key fingerprints remembered on first use.
#include "common/errors.h"
#include "ssh/known_hosts.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;

namespace {

using Verdict = KnownHosts::Verdict;

TEST(KnownHosts, RemembersFirstKeyAndCatchesAChangeInANewInstance) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/known_hosts")); // folder made on demand
    KnownHosts hosts(path);
    EXPECT_EQ(hosts.check(QStringLiteral("Example.COM"), 22, QStringLiteral("ssh-ed25519"),
                          QStringLiteral("SHA256:a")),
              Verdict::Remembered);
    EXPECT_EQ(hosts.check(QStringLiteral("example.com"), 22, QStringLiteral("ssh-ed25519"),
                          QStringLiteral("SHA256:a")),
              Verdict::Matches);
    // Another port is another entry.
    EXPECT_EQ(hosts.check(QStringLiteral("example.com"), 2222, QStringLiteral("ssh-rsa"),
                          QStringLiteral("SHA256:b")),
              Verdict::Remembered);

    KnownHosts later(path);
    KnownHosts::Entry remembered;
    EXPECT_EQ(later.check(QStringLiteral("example.com"), 22, QStringLiteral("ssh-ed25519"),
                          QStringLiteral("SHA256:c"), &remembered),
              Verdict::Mismatch);
    EXPECT_EQ(remembered.fingerprint, QStringLiteral("SHA256:a"));
    // A mismatch changes nothing.
    EXPECT_EQ(later.lookup(QStringLiteral("example.com"), 22)->fingerprint, QStringLiteral("SHA256:a"));

    later.forget(QStringLiteral("example.com"), 22);
    EXPECT_FALSE(later.lookup(QStringLiteral("example.com"), 22));
    EXPECT_EQ(later.lookup(QStringLiteral("example.com"), 2222)->keyType, QStringLiteral("ssh-rsa"));
}

TEST(KnownHosts, HostTextsCannotForgeEntriesAndForeignLinesSurvive) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# a note someone left\nnot an entry\n");
    }
    KnownHosts hosts(path);
    // A host text carrying a line break and a fake entry for another host.
    const QString hostile = QStringLiteral("evil\n[victim]:22 ssh-ed25519 SHA256:forged");
    hosts.remember(hostile, 22, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:x y"));
    EXPECT_FALSE(hosts.lookup(QStringLiteral("victim"), 22));
    EXPECT_EQ(hosts.check(QStringLiteral("victim"), 22, QStringLiteral("ssh-ed25519"),
                          QStringLiteral("SHA256:real")),
              Verdict::Remembered);
    EXPECT_EQ(hosts.lookup(hostile, 22)->fingerprint, QStringLiteral("SHA256:x%20y"));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    EXPECT_EQ(lines.value(0), "# a note someone left");
    EXPECT_EQ(lines.value(1), "not an entry");
    EXPECT_EQ(lines.size(), 5); // two foreign lines, two entries, final LF
}

TEST(KnownHosts, AnUnwritableFileFailsLoudly) {
    QTemporaryDir dir;
    // The path names a folder, so it can never be written as a file.
    KnownHosts hosts(dir.path());
    EXPECT_THROW(hosts.check(QStringLiteral("h"), 22, QStringLiteral("t"), QStringLiteral("SHA256:a")),
                 StateError);
}

} // namespace
