#pragma once
// The few values that differ per operating system. Windows is the first target; other
// platforms report honest values of their own.

#include <QFile>
#include <QString>

namespace velmor::platform {

// Name sent as the device name at sign-in: "Windows PC" on Windows, "Linux PC" on
// Linux, "Mac" on macOS.
QString deviceName();

// Platform key sent at sign-in and used to pick the update entry: "windows",
// "linux" or "macos".
QString platformKey();

// The per-user application folder: the system's application-data location plus
// the sub-folder "velmor". Not created here.
QString appDataDir();

// Private files and folders. The app folder, vault.db and known_hosts are the user's
// alone: on Linux and macOS the folder is kept at 0700 and the files at 0600 whatever
// the umask, as an SSH client keeps its own folder. On Windows the per-user
// application-data folder already keeps other users out and nothing is changed.

// Creates the folder and any missing parents, then restricts the folder itself (not
// its parents) to its owner, also when it existed already. False only when the folder
// cannot be created; a mode that cannot be changed (a folder of another owner) is
// left as it is.
bool makePrivateFolder(const QString& path);

// QFile::open, except that a file it creates is private from the start and an
// existing one is made private (best effort, as above). False when open fails.
bool openPrivate(QFile& file, QIODevice::OpenMode mode);

// Makes an open file private: a QFile, or the temporary file of a QSaveFile before it
// replaces the target (so the replaced file is private too). False when the mode
// cannot be set.
bool makePrivate(QFileDevice& file);

} // namespace velmor::platform
