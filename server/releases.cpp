#include "server/releases.h"

#include <fstream>
#include <iterator>

namespace velmor::server {

namespace {

constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;

} // namespace

bool Releases::isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::filesystem::path> Releases::resolve(std::string_view name) const {
    namespace fs = std::filesystem;
    if (!_folder || !isPlainFileName(name))
        return std::nullopt;
    std::error_code error;
    const fs::path root = fs::canonical(*_folder, error);
    if (error)
        return std::nullopt;
    const fs::path target = fs::canonical(root / fs::path(name), error);
    if (error)
        return std::nullopt;
    // After every link is followed, the file must still lie below the folder.
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute())
        return std::nullopt;
    if (!fs::is_regular_file(target, error))
        return std::nullopt;
    return target;
}

std::optional<std::string> Releases::latestManifest() const {
    const auto path = resolve("latest.json");
    if (!path)
        return std::nullopt;
    std::error_code error;
    const auto size = std::filesystem::file_size(*path, error);
    if (error || size > kMaxManifestBytes)
        return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace velmor::server
