// Chains of jump hosts against real sshd processes: each sshd lets its forwards reach
// only the next one in the chain (PermitOpen), so a session that signs in at the end
// has gone through every hop. Each hop signs in with its own credentials and has its
// host key checked on its own; a failure names the hop.
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_ssh_session.h"
#include "ssh/ssh_key_generator.h"
#include "support/peers.h"
#include "support/sshd_fixture.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Three servers: "first" may forward only to "middle", "middle" only to "last".
// "middle" signs in by key, the others by password.
class JumpHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMOR_REQUIRE_PEER(last.start(), last.unavailableReason());
        middle.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(last.port())});
        VELMOR_REQUIRE_PEER(middle.start(), middle.unavailableReason());
        first.setExtraConfig({QStringLiteral("PermitOpen 127.0.0.1:%1").arg(middle.port())});
        VELMOR_REQUIRE_PEER(first.start(), first.unavailableReason());
        middleKey = generateEd25519Key(QStringLiteral("middle"));
        middle.addAuthorizedKey(middleKey.publicKeyLine);
        knownHosts = std::make_shared<KnownHosts>(dir.filePath(QStringLiteral("known_hosts")));
    }

    SshHop hop(const QString& name, SshdFixture& sshd, bool byKey) const {
        SshHop h;
        h.name = name;
        h.target = {sshd.host(), sshd.port(), sshd.user()};
        if (byKey)
            h.credentials.privateKey = middleKey.privateKeyText;
        else
            h.credentials.password = sshd.password();
        return h;
    }

    // One attempt through `jumps` to `target` (signed in as `hop` would): its events
    // and, when connected, whether the shell answered.
    QStringList attempt(const QList<SshHop>& jumps, const SshHop& target, bool* answered = nullptr) {
        NativeSshSession::Options options;
        options.knownHosts = knownHosts;
        NativeSshSession session(options);
        SessionRecorder recorder;
        recorder.attach(&session);
        SshBackendConfig c;
        c.target = target.target;
        c.credentials = target.credentials;
        c.jumps = jumps;
        QCoro::waitFor(session.connect(c));
        if (answered && recorder.events.contains(QStringLiteral("connected"))) {
            session.write("echo through-$((6*7))\n");
            *answered = recorder.waitForOutput("through-42", 60000);
        }
        QCoro::waitFor(session.close());
        spinFor(20);
        return recorder.events;
    }

    SshdFixture first, middle, last;
    GeneratedSshKey middleKey;
    QTemporaryDir dir;
    std::shared_ptr<KnownHosts> knownHosts;
};

const QStringList kConnected{QStringLiteral("connected"), QStringLiteral("closed")};

} // namespace

TEST_F(JumpHostTest, TwoAndThreeHopChainsSignInAtEveryHop) {
    struct Case {
        const char* name;
        QList<SshHop> jumps;
        SshHop target;
    };
    const Case cases[] = {
        {"two hops", {hop("first", first, false)}, hop("", middle, true)},
        {"three hops", {hop("first", first, false), hop("middle", middle, true)}, hop("", last, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        EXPECT_EQ(attempt(c.jumps, c.target, &answered), kConnected);
        EXPECT_TRUE(answered);
    }
    // Every hop's key is remembered under its own address and port.
    QFile remembered(dir.filePath(QStringLiteral("known_hosts")));
    ASSERT_TRUE(remembered.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(remembered.readAll());
    for (SshdFixture* s : {&first, &middle, &last})
        EXPECT_TRUE(text.contains(QStringLiteral("[127.0.0.1]:%1 ").arg(s->port()))) << text.toStdString();
}

// Where the chain breaks, the message names the hop: a hop whose own credentials are
// wrong, a hop that may not reach the next one, and a middle hop whose host key
// changed after it was remembered.
TEST_F(JumpHostTest, FailuresNameTheHop) {
    SshHop wrongPassword = hop("first", first, false);
    wrongPassword.credentials.password = QStringLiteral("not the password");
    EXPECT_EQ(attempt({wrongPassword, hop("middle", middle, true)}, hop("", last, false)),
              QStringList{QStringLiteral(
                  "error:Jump host \u201cfirst\u201d: Authentication failed. Check your username, password or key.")});

    // first may forward only to middle.
    const QStringList skipped = attempt({hop("first", first, false)}, hop("", last, false));
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_TRUE(skipped[0].startsWith(
        QStringLiteral("error:Jump host \u201cfirst\u201d: Could not reach 127.0.0.1:%1 through the jump host")
            .arg(last.port())))
        << skipped[0].toStdString();

    ASSERT_EQ(attempt({hop("first", first, false), hop("middle", middle, true)}, hop("", last, false)), kConnected);
    ASSERT_TRUE(middle.regenerateHostKey());
    const QStringList changed = attempt({hop("first", first, false), hop("middle", middle, true)}, hop("", last, false));
    ASSERT_EQ(changed.size(), 1);
    EXPECT_TRUE(changed[0].startsWith(
        QStringLiteral("error:Jump host \u201cmiddle\u201d: Host key verification failed.")))
        << changed[0].toStdString();
}
