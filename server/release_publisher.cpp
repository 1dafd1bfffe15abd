#include "server/release_publisher.h"

#include "server/crypto_util.h"
#include "server/releases.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmor::server {

namespace {

using Json = nlohmann::ordered_json;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string readFile(const std::filesystem::path& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ReleaseError(std::string("cannot read the ") + what + " " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw ReleaseError(std::string("cannot read the ") + what + " " + path.string());
    return bytes;
}

// Writes `bytes` beside `target` and renames it into place.
void replaceFile(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp = target;
    temp += ".publishing";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out)
            throw ReleaseError("cannot write " + temp.string());
    }
    std::error_code error;
    std::filesystem::rename(temp, target, error);
    if (error) {
        std::filesystem::remove(temp, error);
        throw ReleaseError("cannot replace " + target.string());
    }
}

Key loadPrivateKey(const std::filesystem::path& keyFile) {
    const std::string pem = readFile(keyFile, "private key file");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw ReleaseError("the key file " + keyFile.string() +
                           " is not an unencrypted Ed25519 private key in PEM form");
    return key;
}

std::string rawPublicKey(EVP_PKEY* key) {
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        throw ReleaseError("cannot read the public half of the key");
    return std::string(reinterpret_cast<const char*>(raw), length);
}

std::string sign(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw ReleaseError("signing the installer failed");
    return std::string(reinterpret_cast<const char*>(signature), length);
}

} // namespace

std::string releasePublicKey(const std::filesystem::path& keyFile) {
    const Key key = loadPrivateKey(keyFile);
    return base64Encode(rawPublicKey(key.get()));
}

PublishedRelease publishRelease(const ReleaseRequest& request) {
    namespace fs = std::filesystem;
    if (request.version.empty())
        throw ReleaseError("the release needs a version");
    if (request.platform.empty())
        throw ReleaseError("the release needs a platform");
    std::string base = request.baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0)
        throw ReleaseError("the base URL must start with http:// or https://");

    PublishedRelease release;
    release.fileName = request.installer.filename().string();
    if (!Releases::isPlainFileName(release.fileName) || release.fileName == "latest.json")
        throw ReleaseError("the installer's file name \"" + release.fileName +
                           "\" cannot be served: use letters, digits, \".\", \"_\", \"-\" and \"+\" only");

    const Key key = loadPrivateKey(request.keyFile);
    const std::string bytes = readFile(request.installer, "installer");
    release.sha256 = toHex(sha256(bytes));
    release.signature = base64Encode(sign(key.get(), bytes));
    release.publicKey = base64Encode(rawPublicKey(key.get()));
    release.url = base + "/downloads/" + release.fileName;

    std::error_code error;
    fs::create_directories(request.releases, error);
    if (error)
        throw ReleaseError("cannot create the releases folder " + request.releases.string());

    Json manifest = Json::object();
    const fs::path manifestPath = request.releases / "latest.json";
    if (fs::exists(manifestPath, error)) {
        manifest = Json::parse(readFile(manifestPath, "manifest"), nullptr, false);
        if (!manifest.is_object())
            throw ReleaseError(manifestPath.string() + " is not a JSON object; move it away first");
    }
    if (!manifest.contains("platforms") || !manifest["platforms"].is_object())
        manifest["platforms"] = Json::object();

    Json entry = Json::object();
    entry["version"] = request.version;
    entry["url"] = release.url;
    entry["sha256"] = release.sha256;
    if (!request.notes.empty())
        entry["notes"] = request.notes;
    entry["signature"] = release.signature;
    manifest["platforms"][request.platform] = entry;

    replaceFile(request.releases / release.fileName, bytes);
    replaceFile(manifestPath, manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return release;
}

} // namespace velmor::server
