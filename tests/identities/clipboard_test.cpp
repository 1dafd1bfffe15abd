// The sensitive clipboard: the platforms' hints, clearing a copied secret after the
// delay only while the clipboard still holds it, and at the latest on destruction.
#include "support/wait.h"
#include "ui/elements/secure_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::ui;
using namespace std::chrono_literals;

namespace {

// The first of this platform's marks of a secret on the clipboard.
ClipboardHint secretMarker() {
    return sensitiveClipboardHints(currentClipboardPlatform()).value(0);
}

} // namespace

namespace {

QClipboard* clipboard() {
    return QGuiApplication::clipboard();
}

QByteArray dwordZero() {
    return QByteArray(4, '\0');
}

TEST(SecureClipboard, SensitivityHintsOfEachPlatform) {
    struct Case {
        ClipboardPlatform platform;
        QList<ClipboardHint> hints;
    };
    const auto windows = [](const char* name) {
        return QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(name));
    };
    const Case cases[] = {
        {ClipboardPlatform::Linux,
         {{QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret")}}},
        {ClipboardPlatform::MacOs,
         {{QStringLiteral("application/x-nspasteboard-concealed-type"), QByteArray()}}},
        {ClipboardPlatform::Windows,
         {{windows("ExcludeClipboardContentFromMonitorProcessing"), dwordZero()},
          {windows("CanIncludeInClipboardHistory"), dwordZero()},
          {windows("CanUploadToCloudClipboard"), dwordZero()}}},
        {ClipboardPlatform::Other, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.platform));
        EXPECT_EQ(sensitiveClipboardHints(c.platform), c.hints);
        std::unique_ptr<QMimeData> data(makeSecretMimeData(QStringLiteral("s3cret"), c.platform));
        EXPECT_EQ(data->text(), "s3cret");
        for (const ClipboardHint& hint : c.hints) {
            EXPECT_TRUE(data->hasFormat(hint.format)) << hint.format.toStdString();
            EXPECT_EQ(data->data(hint.format), hint.data);
        }
    }
#ifdef Q_OS_LINUX
    EXPECT_EQ(currentClipboardPlatform(), ClipboardPlatform::Linux);
#endif
}

TEST(SecureClipboard, ClearsTheSecretAfterTheDelayWhenStillThere) {
    SecureClipboard secure(nullptr, 200ms);
    EXPECT_EQ(SecureClipboard(nullptr).clearDelay(), 30000ms);
    QSignalSpy cleared(&secure, &SecureClipboard::secretCleared);

    secure.copySecret(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc"));
    EXPECT_EQ(clipboard()->text(), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc");
    EXPECT_EQ(clipboard()->mimeData()->data(secretMarker().format), secretMarker().data);
    EXPECT_TRUE(secure.secretPending());
    test::spin(100);
    EXPECT_EQ(clipboard()->text(), "-----BEGIN OPENSSH PRIVATE KEY-----\nabc") << "not before the delay";
    ASSERT_TRUE(test::waitUntil([&] { return clipboard()->text().isEmpty(); }, 2000));
    EXPECT_EQ(cleared.size(), 1);
    EXPECT_FALSE(secure.secretPending());

    // Whatever the user copied meanwhile stays.
    secure.copySecret(QStringLiteral("key two"));
    clipboard()->setText(QStringLiteral("something else"));
    test::spin(400);
    EXPECT_EQ(clipboard()->text(), "something else");
    EXPECT_EQ(cleared.size(), 1);

    // Ordinary texts are copied plainly and stay.
    secure.copyText(QStringLiteral("ssh-ed25519 AAAA"));
    EXPECT_FALSE(clipboard()->mimeData()->hasFormat(secretMarker().format));
    test::spin(400);
    EXPECT_EQ(clipboard()->text(), "ssh-ed25519 AAAA");
}

TEST(SecureClipboard, DestructionClearsAPendingSecret) {
    {
        SecureClipboard secure(nullptr, 60000ms);
        secure.copySecret(QStringLiteral("pending"));
    }
    EXPECT_TRUE(clipboard()->text().isEmpty());

    {
        SecureClipboard secure(nullptr, 60000ms);
        secure.copySecret(QStringLiteral("replaced"));
        clipboard()->setText(QStringLiteral("mine"));
    }
    EXPECT_EQ(clipboard()->text(), "mine");
}

} // namespace
