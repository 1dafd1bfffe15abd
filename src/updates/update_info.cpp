/*
 * Checks one JSON entry and turns it into an UpdateInfo, where only the URL is required.
 */
#include "updates/update_info.h"

#include "common/errors.h"

namespace velmor {

UpdateInfo UpdateInfo::fromJson(const Json& entry) {
    if (!entry.is_object())
        throw TypeError("Update entry must be an object");
    const Json* url = findValue(entry, "url");
    // A URL of the wrong type gets the same error as an absent or empty one.
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty())
        throw FormatError("Update entry is missing a download URL");

    UpdateInfo info;
    info.version = optionalText(entry, "version").value_or(QString());
    // Strict mode rejects a malformed URL instead of repairing it.
    info.url = QUrl(fromStd(url->get<std::string>()), QUrl::StrictMode);
    if (!info.url.isValid())
        throw FormatError(QStringLiteral("Update entry has an invalid download URL: ") +
                          info.url.errorString());
    info.sha256 = optionalText(entry, "sha256");
    info.notes = optionalText(entry, "notes");
    info.signature = optionalText(entry, "signature");
    return info;
}

} // namespace velmor
