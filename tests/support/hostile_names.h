#pragma once
// Names a hostile or careless server can list, with what becomes of each when it is
// downloaded: the local name it is saved under, or a word of the reason it is refused.
// One table for every way a remote name becomes a local one (a file downloaded, an
// entry of a folder downloaded). Names that no real file system can hold (empty, "/")
// are the scripted server's to list; these can all be made on a Linux server.

#include <QByteArray>
#include <QString>
#include <vector>

namespace velmor::test {

struct HostileName {
    QByteArray remote;  // as the server lists it
    QString local;      // the name it is saved under; empty: refused
    const char* reason; // a word of the refusal
};

inline const std::vector<HostileName>& hostileNames() {
    static const std::vector<HostileName> table = {
        {"D:evil.txt", {}, "Windows does not allow"},        // drive-relative on Windows
        {"report.txt:hidden", {}, "Windows does not allow"}, // an alternate data stream
        {"a<b>c", {}, "Windows does not allow"},
        {"what?", {}, "Windows does not allow"},
        {"star*", {}, "Windows does not allow"},
        {"pipe|", {}, "Windows does not allow"},
        {"say \"hi\"", {}, "Windows does not allow"},
        {"back\\slash", {}, "Windows does not allow"},
        {"CON", {}, "device"},
        {"nul.txt", {}, "device"},
        {"Com1.tar.gz", {}, "device"},
        {"lpt9", {}, "device"},
        {"aux .log", {}, "device"},
        {"conout$", {}, "device"},
        {"trailing.", {}, "ends with a dot or a space"},
        {"trailing ", {}, "ends with a dot or a space"},
        {"bell\x07", {}, "control"},
        {"two\nlines", {}, "control"},
        {"caf\xe9.txt", QStringLiteral("caf%E9.txt"), ""},    // Latin-1, not UTF-8
        {"100%\xff\xfe", QStringLiteral("100%25%FF%FE"), ""}, // "%" marked too
        {"caf\xc3\xa9.txt", QStringLiteral("café.txt"), ""},  // UTF-8 stays as it is
        {"COM10", QStringLiteral("COM10"), ""},               // no device
        {".hidden", QStringLiteral(".hidden"), ""},
    };
    return table;
}

} // namespace velmor::test
