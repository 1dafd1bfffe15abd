#pragma once
// Text rules shared by the API and the storage engines.

#include <string>
#include <string_view>

namespace velmor::server {

// Account emails are compared after removing surrounding white space and
// lower-casing (ASCII letters; the client sends emails already lower-cased).
std::string normalizeEmail(std::string_view email);

// Orders two UTF-8 texts as their UTF-16 forms compare code unit by code unit, the
// order in which clients compare clock texts. It differs from UTF-8 byte order only
// for characters above U+FFFF, which sort before U+E000..U+FFFF in UTF-16.
// Returns a negative number, zero or a positive number. Malformed UTF-8 (which the
// JSON reader never lets through) is compared byte by byte from the first bad byte.
int compareUtf16(std::string_view a, std::string_view b);

} // namespace velmor::server
