#pragma once
// SecureClipboard: puts texts on the system clipboard and tells secrets (private keys)
// apart from ordinary texts (public keys).
//
// A secret goes on the clipboard with the platform's hints that keep clipboard
// managers, clipboard history and cloud clipboards from recording it, and is taken off
// again after a delay (30 s unless told otherwise) — but only if the clipboard still
// holds that same secret then, so whatever the user copied meanwhile is left alone.
// The same check runs when the object is destroyed (the window closes), so a secret
// never outlives the program on the clipboard. Only a SHA-256 digest of the pending
// secret is kept here, never the text itself.
//
// Ordinary texts are copied plainly; copying one while a secret is pending leaves the
// timer running (the check then finds the secret gone and does nothing).
//
// Lives on the UI thread; the root window owns one for the program's life and screens
// borrow it. A failing clipboard write is not reported (platforms give no sign of it).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

class QClipboard;
class QMimeData;

namespace velmor::ui {

// The platforms whose clipboards know a "sensitive data" hint.
enum class ClipboardPlatform {
    Linux,   // KDE's password-manager hint (Klipper and compatible managers honour it)
    MacOs,   // the concealed pasteboard type
    Windows, // no monitoring, no clipboard history, no cloud clipboard
    Other,   // no known hint
};

// One extra clipboard format and its data.
struct ClipboardHint {
    QString format;
    QByteArray data;
    bool operator==(const ClipboardHint&) const = default;
};

// The platform this build runs on.
ClipboardPlatform currentClipboardPlatform();

// The formats that mark clipboard data as sensitive on a platform, as QMimeData
// formats (Windows formats in Qt's "application/x-qt-windows-mime;value=..." form).
QList<ClipboardHint> sensitiveClipboardHints(ClipboardPlatform platform);

// Clipboard data for a secret: the text plus the platform's hints. The caller owns it.
QMimeData* makeSecretMimeData(const QString& text, ClipboardPlatform platform = currentClipboardPlatform());

class SecureClipboard : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultClearDelay{30000};

    // `clipboard` defaults to the application's; tests may shorten the delay.
    explicit SecureClipboard(QObject* parent = nullptr,
                             std::chrono::milliseconds clearDelay = kDefaultClearDelay,
                             QClipboard* clipboard = nullptr);
    // Clears a pending secret that the clipboard still holds.
    ~SecureClipboard() override;

    // Copies a text that is not secret (a public key).
    void copyText(const QString& text);
    // Copies a secret with the sensitivity hints and starts the clearing delay.
    void copySecret(const QString& text);

    std::chrono::milliseconds clearDelay() const { return _clearDelay; }
    // True while a copied secret waits to be cleared.
    bool secretPending() const { return _timer.isActive(); }
    // Clears the clipboard now if it still holds the pending secret; ends the wait.
    void clearPendingSecret();

signals:
    // The pending secret was taken off the clipboard.
    void secretCleared();

private:
    QClipboard* _clipboard;
    std::chrono::milliseconds _clearDelay;
    QTimer _timer;
    QByteArray _secretDigest;
};

} // namespace velmor::ui
