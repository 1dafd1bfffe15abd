#pragma once
// The releases folder an operator points the server at: `latest.json` (the release
// manifest the update check reads) and the installer files it links to. Requests
// name files by a plain file name only; a name is served only when it resolves,
// after following symbolic links, to a regular file inside the folder. The folder is
// read at every request, so a release tool may replace files while the server runs
// (write a new file, then rename it into place).
//
// Thread-safe: holds nothing but the folder's path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::server {

class Releases {
public:
    explicit Releases(std::optional<std::filesystem::path> folder) : _folder(std::move(folder)) {}

    // The manifest's text; none when there is no folder or no manifest in it.
    std::optional<std::string> latestManifest() const;

    // The file a download request names; none for anything that is not a plain file
    // name (letters, digits, ".", "_", "-", "+", not starting with "."), that does not
    // exist, or that leaves the folder.
    std::optional<std::filesystem::path> resolve(std::string_view name) const;

    static bool isPlainFileName(std::string_view name);

private:
    std::optional<std::filesystem::path> _folder;
};

} // namespace velmor::server
