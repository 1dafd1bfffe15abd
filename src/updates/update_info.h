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
};

} // namespace velmor
