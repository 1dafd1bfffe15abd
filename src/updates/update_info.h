#pragma once
// One release offered by the update endpoint, built from one platform entry of its
// response. A value type.

#include "common/json.h"

#include <QString>
#include <QUrl>
#include <optional>

namespace velmor {

struct UpdateInfo {
    QString version;                  // compared with compareVersions
    QUrl url;                         // where the installer is downloaded from
    std::optional<QString> sha256;    // expected SHA-256 of the installer, hex
    std::optional<QString> notes;     // release notes
    std::optional<QString> signature; // publisher's Ed25519 signature, Base64

    bool operator==(const UpdateInfo&) const = default;

    // Builds a release from one platform entry (a JSON object):
    //   "url"        text of at least one character that parses as a URL; otherwise
    //                FormatError "Update entry is missing a download URL" (or an
    //                unparsable-URL message);
    //   "version"    text, "" when absent;
    //   "sha256", "notes", "signature"   text or none.
    // A present key of the wrong type raises TypeError; any other key ("mandatory",
    // future keys) is ignored. An entry without "signature" is still a release: it is
    // announced, but installation refuses it.
    static UpdateInfo fromJson(const Json& entry);
};

} // namespace velmor
