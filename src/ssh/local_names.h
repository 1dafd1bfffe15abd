#pragma once
// Turning a name that came from a server into the name of a file on this computer.
// Every path that does so (a file downloaded, each entry of a folder download, a drag
// out of the file list) goes through localTargetIn() or LocalFolderNames, so one rule
// holds everywhere, on every platform alike:
//
// - Refused: an empty name; C0 control characters; the characters Windows reserves
//   (< > : " / \ | ? *), which also rules out drive-relative names ("D:x") and
//   alternate data streams ("x:y"); a trailing dot or space ("a.txt." is "a.txt" on
//   Windows; "." and ".." are refused this way too); the Windows device names (CON,
//   PRN, AUX, NUL, COM0-9, LPT0-9, their superscript forms, CONIN$, CONOUT$) with or
//   without any extension ("nul.tar.gz"). After joining, the path must be the folder
//   and the name, nothing else.
// - A name that is not UTF-8 keeps its readable part; each byte that is not part of a
//   valid UTF-8 sequence is written as %XX (upper-case hex), and any "%" of such a name
//   as %25, so two such names never give the same local name. The result is `marked`.
// - Within one folder of one transfer (LocalFolderNames), a name is refused when an
//   earlier entry already took it; on Windows also when it equals an earlier one once
//   case-folded ("A.TXT" after "a.txt"), since both would be the same file.
//
// Refusals are phrases that complete "… cannot be saved on this computer: ".
// Pure functions; any thread.

#include <QByteArray>
#include <QSet>
#include <QString>

namespace velmor {

struct LocalTarget {
    QString name;        // the local name (set when accepted)
    QString path;        // the folder joined with the name (set when accepted)
    QString refusal;     // why the name cannot be used here; empty when it can
    bool marked = false; // not UTF-8: the local name writes the stray bytes as %XX
    bool ok() const { return refusal.isEmpty(); }
};

// The local name of a remote name (raw bytes), or why there is none. `path` stays empty.
LocalTarget localNameOf(const QByteArray& remoteName);

// The path of `remoteName` directly inside the local folder `folder`.
LocalTarget localTargetIn(const QString& folder, const QByteArray& remoteName);

// The names given out in one local folder by one transfer.
class LocalFolderNames {
public:
    explicit LocalFolderNames(QString folder);
    // localTargetIn() of the folder, refused when an earlier entry took the same name.
    LocalTarget take(const QByteArray& remoteName);

private:
    QString _folder;
    QSet<QString> _taken;       // exact names
    QSet<QString> _takenFolded; // case-folded names (Windows)
};

// A name as it can be listed for a person: control characters as their visible
// pictures (U+2400 onwards), invalid UTF-8 as U+FFFD.
QString visibleName(const QByteArray& remoteName);

} // namespace velmor
