#pragma once
// installUpdate: downloads a release's installer into a new temporary folder, checks
// it, and hands over to it.
//
// Steps: a new folder "velmor-update-XXXXXX" in the temporary folder; the installer's
// file name from the URL (installerFileName); the download, reporting progress when
// the size is known and deleting the partial file on failure; the SHA-256 checksum;
// the publisher's Ed25519 signature (update_signature.h). Only a file that passed
// both is handed over:
//   - ApplyScript (Windows): writes "apply-update.ps1" beside the installer, starts it
//     through PowerShell detached, and ends the program. The script waits for the
//     program to end, runs the installer silently ("/S"), starts the program again
//     and deletes itself.
//   - KeepVerifiedInstaller (other platforms): nothing is written or run; the result
//     names the verified file so the user can install it.
// Folder and installer stay in place afterwards.
//
// Runs on the UI thread; the checksum and signature are computed on a worker thread.
// Failures raise VelmorError (or ApiException for the download) with a sentence for
// the user; a file that failed a check has been deleted, and nothing has been run.

#include "updates/update_info.h"
#include "updates/update_installer_io.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace velmor {

enum class InstallHandOver { ApplyScript, KeepVerifiedInstaller };

// ApplyScript on Windows, KeepVerifiedInstaller elsewhere.
InstallHandOver defaultInstallHandOver();

struct InstallOptions {
    // The publisher's Ed25519 public key, 32 raw bytes. Default: the build's key.
    std::optional<QByteArray> publicKey;
    InstallHandOver handOver = defaultInstallHandOver();
    // Default: the real operating system.
    std::shared_ptr<UpdateInstallerIo> io;
    // Longest wait without data during the download.
    int receiveTimeoutMs = 600000;
};

struct InstallResult {
    QString folder;          // the new temporary folder
    QString installerPath;   // the verified installer inside it
    bool handedOver = false; // the apply script was started (returns only when io's exit returns)
};

// Progress is a fraction 0..1 of the announced size; it is never reported when the
// size is unknown (no Content-Length, or a gzip/deflate/compress content encoding).
using InstallProgress = std::function<void(double)>;

QCoro::Task<InstallResult> installUpdate(UpdateInfo info, InstallProgress onProgress,
                                         InstallOptions options = {});

// The text as a PowerShell literal string: enclosed in single quotes, each character
// PowerShell reads as a single quote (the apostrophe and U+2018 to U+201B) doubled.
QString _ps(const QString& text);

// The installer's file name: the last segment of the URL's path, percent-decoded, with
// every character other than an ASCII letter, digit, ".", "-" or "_" replaced by "_",
// and cut to at most 80 characters (keeping the extension). For the ApplyScript
// hand-over, which runs the file, it always ends in ".exe" (added when missing).
// "velmor-setup.exe" when the segment is missing, empty, ".", "..", or contains a slash
// or backslash, or when the name would be one Windows reserves for a device (CON,
// NUL, COM1, ...).
QString installerFileName(const QUrl& url, InstallHandOver handOver = defaultInstallHandOver());

// The apply script: six lines joined by CR LF, no line break after the last, UTF-8
// preceded by a byte-order mark (so that Windows PowerShell 5.1 does not read it in
// the ANSI code page).
QByteArray applyScriptText(qint64 processId, const QString& installerPath, const QString& programPath,
                           const QString& scriptPath);

// Lower-case hex SHA-256 of a file, read in chunks. Raises VelmorError when the file
// cannot be read.
QString sha256FileHex(const QString& path);

inline constexpr const char* kChecksumFailed = "The downloaded installer failed its checksum.";
inline constexpr const char* kSignatureMissing =
    "This update is not signed by the publisher, so it cannot be installed.";
inline constexpr const char* kSignatureFailed = "The downloaded installer failed its signature check.";
inline constexpr const char* kNoPublisherKey =
    "This build of Velmor has no publisher key, so it cannot verify updates.";

} // namespace velmor
