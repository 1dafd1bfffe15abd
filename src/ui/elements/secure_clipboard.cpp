#include "ui/elements/secure_clipboard.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMimeData>
#include <utility>

#if defined(Q_OS_MACOS) && QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QUtiMimeConverter>
#endif

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cstring>
#include <windows.h>
#endif

namespace velmor::ui {

namespace {

// The MIME name under which the macOS concealed type travels inside Qt; the converter
// below maps it to the pasteboard type that clipboard managers look for.
const QString kMacConcealedMime = QStringLiteral("application/x-nspasteboard-concealed-type");

QString windowsFormat(const char* name) {
    return QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(name));
}

// A little-endian DWORD, the data Windows expects for its clipboard flags.
QByteArray dword(quint32 value) {
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

QByteArray digestOf(const QString& text) {
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

#if defined(Q_OS_MACOS) && QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
class ConcealedTypeConverter final : public QUtiMimeConverter {
public:
    QString utiForMime(const QString& mime) const override {
        return mime == kMacConcealedMime ? QStringLiteral("org.nspasteboard.ConcealedType") : QString();
    }
    QString mimeForUti(const QString& uti) const override {
        return uti == QLatin1String("org.nspasteboard.ConcealedType") ? kMacConcealedMime : QString();
    }
    QVariant convertToMime(const QString&, const QList<QByteArray>& data, const QString&) const override {
        return data.value(0);
    }
    QList<QByteArray> convertFromMime(const QString&, const QVariant& data, const QString&) const override {
        return {data.toByteArray()};
    }
};

void registerPlatformConverters() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // Qt takes ownership and deletes it when the application ends.
    new ConcealedTypeConverter;
}
#else
void registerPlatformConverters() {}
#endif

#if defined(Q_OS_WIN)
// The name inside a Windows format given in Qt's "...;value=\"Name\"" form.
std::wstring windowsFormatName(const QString& format) {
    const qsizetype open = format.indexOf(QLatin1Char('"'));
    return format.mid(open + 1, format.lastIndexOf(QLatin1Char('"')) - open - 1).toStdWString();
}

bool putClipboardData(UINT format, const void* bytes, size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!memory)
        return false;
    if (void* target = GlobalLock(memory)) {
        std::memcpy(target, bytes, size);
        GlobalUnlock(memory);
        if (SetClipboardData(format, memory))
            return true; // the clipboard owns the memory now
    }
    GlobalFree(memory);
    return false;
}

// Qt 6.4 registers a format given as "application/x-qt-windows-mime;value=..." under
// that whole string instead of the name inside it, so the flags would reach Windows
// under names nothing reads. A secret therefore goes on the system clipboard through
// Win32: the text and its flags in one ownership, so no clipboard monitor ever sees
// the text without them. False when the clipboard cannot be taken.
bool placeSecretOnWindowsClipboard(const QString& text) {
    // A message-only window owns the clipboard; it lives as long as the program.
    static const HWND owner =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!owner)
        return false;
    bool opened = false;
    // Another program may hold the clipboard for a moment.
    for (int attempt = 0; attempt < 10 && !(opened = OpenClipboard(owner)); ++attempt)
        Sleep(10);
    if (!opened)
        return false;
    bool ok = EmptyClipboard() && putClipboardData(CF_UNICODETEXT, text.utf16(), size_t(text.size() + 1) * 2);
    for (const ClipboardHint& hint : sensitiveClipboardHints(ClipboardPlatform::Windows)) {
        const UINT format = RegisterClipboardFormatW(windowsFormatName(hint.format).c_str());
        ok = ok && format != 0 && putClipboardData(format, hint.data.constData(), size_t(hint.data.size()));
    }
    if (!ok)
        EmptyClipboard(); // never the text without its flags
    CloseClipboard();
    return ok;
}
#endif

} // namespace

ClipboardPlatform currentClipboardPlatform() {
#if defined(Q_OS_WIN)
    return ClipboardPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return ClipboardPlatform::MacOs;
#elif defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    return ClipboardPlatform::Linux;
#else
    return ClipboardPlatform::Other;
#endif
}

QList<ClipboardHint> sensitiveClipboardHints(ClipboardPlatform platform) {
    switch (platform) {
    case ClipboardPlatform::Linux:
        return {{QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret")}};
    case ClipboardPlatform::MacOs:
        // The marker's presence is what counts; its data is not read.
        return {{kMacConcealedMime, QByteArray()}};
    case ClipboardPlatform::Windows:
        return {
            {windowsFormat("ExcludeClipboardContentFromMonitorProcessing"), dword(0)},
            {windowsFormat("CanIncludeInClipboardHistory"), dword(0)},
            {windowsFormat("CanUploadToCloudClipboard"), dword(0)},
        };
    case ClipboardPlatform::Other:
        break;
    }
    return {};
}

QMimeData* makeSecretMimeData(const QString& text, ClipboardPlatform platform) {
    auto* data = new QMimeData;
    data->setText(text);
    for (const ClipboardHint& hint : sensitiveClipboardHints(platform))
        data->setData(hint.format, hint.data);
    return data;
}

SecureClipboard::SecureClipboard(QObject* parent, std::chrono::milliseconds clearDelay, QClipboard* clipboard)
    : QObject(parent), _clipboard(clipboard ? clipboard : QGuiApplication::clipboard()),
      _clearDelay(clearDelay) {
    registerPlatformConverters();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &SecureClipboard::clearPendingSecret);
}

SecureClipboard::~SecureClipboard() {
    clearPendingSecret();
}

void SecureClipboard::copyText(const QString& text) {
    if (_clipboard)
        _clipboard->setText(text, QClipboard::Clipboard);
}

void SecureClipboard::copySecret(const QString& text) {
    if (!_clipboard)
        return;
#if defined(Q_OS_WIN)
    const bool systemClipboard = _clipboard == QGuiApplication::clipboard() &&
                                 QGuiApplication::platformName() == QLatin1String("windows");
    if (!systemClipboard || !placeSecretOnWindowsClipboard(text))
        _clipboard->setMimeData(makeSecretMimeData(text), QClipboard::Clipboard);
#else
    _clipboard->setMimeData(makeSecretMimeData(text), QClipboard::Clipboard);
#endif
    _secretDigest = digestOf(text);
    _timer.start(_clearDelay);
}

void SecureClipboard::clearPendingSecret() {
    _timer.stop();
    if (_secretDigest.isEmpty())
        return;
    const QByteArray digest = std::exchange(_secretDigest, QByteArray());
    if (!_clipboard)
        return;
    // Only the secret we put there: anything copied since is the user's and stays.
    if (digestOf(_clipboard->text(QClipboard::Clipboard)) != digest)
        return;
    _clipboard->clear(QClipboard::Clipboard);
    emit secretCleared();
}

} // namespace velmor::ui
