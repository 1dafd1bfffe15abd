// The file of host-key fingerprints remembered on first use.
#include "common/errors.h"
#include "ssh/known_hosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace velmor;

namespace {

using Verdict = KnownHosts::Verdict;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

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

// A known-hosts path that is there but cannot be read must never be taken for an empty
// file: that would accept any key as a first key and write the file over, dropping
// every key it holds. Each case is unreadable for root as well.
TEST(KnownHosts, AnUnreadableFileFailsEveryOperationAndIsLeftAsItIs) {
    struct Case {
        const char* what;
        std::function<bool(const QString&)> make;
    };
    const Case cases[] = {
        {"a folder",
         [](const QString& path) {
             return QDir().mkdir(path);
         }},
#ifndef _WIN32 // sockets and symbolic links in the file system are POSIX's
        {"a socket (opening fails with ENXIO)",
         [](const QString& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray name = QFile::encodeName(path);
             if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
                 return false;
             std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
             const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
        {"a symbolic link to itself",
         [](const QString& path) {
             return QFile::link(path, path);
         }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("known_hosts"));
        ASSERT_TRUE(c.make(path));
        const QFileInfo before(path);
        KnownHosts hosts(path);
        EXPECT_THROW(hosts.check(QStringLiteral("h"), 22, QStringLiteral("t"), QStringLiteral("SHA256:a")),
                     StateError);
        EXPECT_THROW(hosts.lookup(QStringLiteral("h"), 22), StateError);
        EXPECT_THROW(hosts.remember(QStringLiteral("h"), 22, QStringLiteral("t"), QStringLiteral("SHA256:a")),
                     StateError);
        EXPECT_THROW(hosts.forget(QStringLiteral("h"), 22), StateError);
        try {
            hosts.lookup(QStringLiteral("h"), 22);
        } catch (const StateError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Could not read the known hosts file: ")))
                << e.message().toStdString();
        }
        // Still the same kind of thing, never replaced by a file.
        const QFileInfo after(path);
        EXPECT_EQ(after.isDir(), before.isDir());
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(after.isFile(), before.isFile());
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("known_hosts")});
    }
}

TEST(KnownHosts, IPv6LiteralsAreOneBracketedEntryWithOrWithoutBrackets) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    KnownHosts hosts(path);
    struct Case {
        QString written; // the host as first seen
        int port;
        QByteArray line;  // the entry in the file
        QString sameHost; // another spelling of the same host
    };
    const Case cases[] = {
        {QStringLiteral("::1"), 2222, "[::1]:2222 ssh-ed25519 SHA256:k", QStringLiteral("[::1]")},
        {QStringLiteral("[2001:DB8::1]"), 22, "[2001:db8::1]:22 ssh-ed25519 SHA256:k",
         QStringLiteral(" 2001:db8::1 ")},
        {QStringLiteral("fe80::1%eth0"), 22, "[fe80::1%25eth0]:22 ssh-ed25519 SHA256:k",
         QStringLiteral("[fe80::1%eth0]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written.toStdString());
        EXPECT_EQ(hosts.check(c.written, c.port, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:k")),
                  Verdict::Remembered);
        EXPECT_TRUE(readAll(path).split('\n').contains(c.line)) << readAll(path).toStdString();
        EXPECT_EQ(hosts.check(c.sameHost, c.port, QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:k")),
                  Verdict::Matches);
        EXPECT_EQ(KnownHosts(path).lookup(c.sameHost, c.port)->fingerprint, QStringLiteral("SHA256:k"));
    }
    // A host name still cannot open or close the brackets.
    hosts.remember(QStringLiteral("a]:1 x [b"), 22, QStringLiteral("t"), QStringLiteral("SHA256:z"));
    EXPECT_TRUE(readAll(path).contains("[a%5D:1%20x%20%5Bb]:22 t SHA256:z\n")) << readAll(path).toStdString();
}

// File modes are POSIX; on Windows the folder is private through its ACL.
#ifndef Q_OS_WIN
TEST(KnownHosts, TheFileAndItsFolderArePrivateWhateverTheUmask) {
    const mode_t umaskBefore = ::umask(022);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("velmor"));
    const QString path = folder + QStringLiteral("/known_hosts");

    // Created by the first remembered key.
    KnownHosts hosts(path);
    hosts.check(QStringLiteral("a"), 22, QStringLiteral("t"), QStringLiteral("SHA256:a"));
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(path), 0600);

    // Files made before: fixed when read, and kept private when replaced.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                  QFile::ExeOther));
    const auto world = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    ASSERT_TRUE(QFile::setPermissions(path, world));
    ASSERT_EQ(modeOf(path), 0644);
    EXPECT_TRUE(hosts.lookup(QStringLiteral("a"), 22));
    EXPECT_EQ(modeOf(path), 0600);
    ASSERT_TRUE(QFile::setPermissions(path, world));
    hosts.remember(QStringLiteral("b"), 22, QStringLiteral("t"), QStringLiteral("SHA256:b"));
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    ::umask(umaskBefore);
}
#endif

} // namespace
