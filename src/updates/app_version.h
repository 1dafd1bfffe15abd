#pragma once
// The running program's version and update platform, and how release versions are
// compared. Plain functions, safe on any thread.

#include <QList>
#include <QString>

namespace velmor {

// The running application's version: on Windows the "ProductVersion" entry of the
// program file's version resource; elsewhere the version the build was configured
// with. Either is cut at its first "+" (1.4.0+17 reads 1.4.0); an empty or unreadable
// value gives "0.0.0". The first result is remembered for the rest of the process.
QString currentAppVersion();

// The platform entry of the update manifest this build installs: "windows" on
// Windows, "linux" on Linux, "macos" on macOS.
QString currentUpdatePlatform();

// The version's numeric parts: the text before the first "+", of that the text
// before the first "-", split at "."; each piece trimmed and read as an integer, a
// piece that does not read as one counting as 0. "2.1.0-beta+7" gives 2, 1, 0;
// "v2.1" gives 0, 1; "" gives 0.
QList<qint64> _numericParts(const QString& version);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`, comparing the numeric
// parts position by position, a missing position counting as 0. Pre-release and
// build suffixes never count: 1.2.0 equals 1.2, and 1.2.0-rc1 equals 1.2.0.
int compareVersions(const QString& a, const QString& b);

// ProductVersion-style text cut at its first "+", or "0.0.0" when that leaves nothing.
QString normalizeProductVersion(const QString& productVersion);

} // namespace velmor
