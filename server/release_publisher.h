#pragma once
// The release tool behind `velmor-server admin publish-release`: puts an installer
// into the releases folder the server serves and describes it in latest.json.
//
// The installer's bytes are hashed (SHA-256) and signed with the publisher's Ed25519
// private key (a PEM file, e.g. from `openssl genpkey -algorithm ed25519`); clients
// accept only installers whose signature their build's public key verifies. The file
// is copied in first and the manifest replaced last, each written beside its target
// and renamed into place, so a running server never serves a manifest whose file is
// missing or half written. Entries of other platforms in an existing manifest stay.
//
// Plain functions; failures raise ReleaseError with a message for the operator.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velmor::server {

class ReleaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReleaseRequest {
    std::filesystem::path releases;  // the server's --releases folder (created if missing)
    std::filesystem::path installer; // the file to publish
    std::string version;             // e.g. "1.4.0"
    std::string notes;               // may be empty: then no "notes" key
    std::filesystem::path keyFile;   // PEM Ed25519 private key
    std::string baseUrl;             // public base URL of the server, e.g. https://sync.example.org
    std::string platform = "windows";
};

struct PublishedRelease {
    std::string fileName;  // name inside the releases folder
    std::string url;       // <base URL>/downloads/<file name>
    std::string sha256;    // lower-case hex
    std::string signature; // Base64 of the 64-byte signature
    std::string publicKey; // Base64 of the 32-byte public key, as clients are built with
};

PublishedRelease publishRelease(const ReleaseRequest& request);

// Base64 of the raw public key of a PEM Ed25519 private key file.
std::string releasePublicKey(const std::filesystem::path& keyFile);

} // namespace velmor::server
