#pragma once
// Hashing, randomness and encodings the server needs, over OpenSSL. Byte strings are
// carried in std::string. Every function is thread-safe; a failure of the random
// source throws std::runtime_error (the server must never continue without one).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::server {

// `count` bytes from OpenSSL's cryptographically secure generator.
std::string randomBytes(std::size_t count);

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// Equality of two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// URL-safe alphabet without padding (tokens).
std::string base64UrlEncode(std::string_view bytes);
// Accepts the standard and the URL-safe alphabet; padding to a multiple of four
// characters is required. None for anything else.
std::optional<std::string> base64Decode(std::string_view text);

// A random version-4 UUID in lower-case text form.
std::string newUuid();

} // namespace velmor::server
