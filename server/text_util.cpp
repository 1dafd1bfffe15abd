#include "server/text_util.h"

#include <cstdint>

namespace velmor::server {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Decodes one UTF-8 sequence at `pos`; advances `pos`. A malformed byte is
// returned as itself (offset above every code point so it never equals one).
std::uint32_t nextCodePoint(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2;
        cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        cp = lead & 0x07;
    }
    if (length == 0 || pos + length > s.size()) {
        ++pos;
        return 0x200000u + lead;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) {
            ++pos;
            return 0x200000u + lead;
        }
        cp = cp << 6 | (b & 0x3f);
    }
    pos += length;
    return cp;
}

// A key whose numeric order is UTF-16 code-unit order: characters above U+FFFF
// start with a lead surrogate (D800..DBFF), so they sort between U+D7FF and U+E000.
std::uint32_t utf16Key(std::uint32_t cp) {
    if (cp < 0xd800 || cp > 0x10ffff)
        return cp < 0xd800 ? cp : cp + 0x300000u;
    if (cp >= 0x10000)
        return 0xd800 + (cp - 0x10000);
    return cp + 0x110000u; // U+E000..U+FFFF (and, defensively, lone surrogates)
}

} // namespace

std::string normalizeEmail(std::string_view email) {
    std::size_t begin = 0;
    std::size_t end = email.size();
    while (begin < end && isSpace(email[begin]))
        ++begin;
    while (end > begin && isSpace(email[end - 1]))
        --end;
    std::string out(email.substr(begin, end - begin));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int compareUtf16(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const std::uint32_t x = utf16Key(nextCodePoint(a, i));
        const std::uint32_t y = utf16Key(nextCodePoint(b, j));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace velmor::server
