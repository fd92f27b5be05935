/*
 * Decodes one multi-byte UTF-8 sequence and, by stepping from sequence to sequence, tells whether
 * a whole string is valid UTF-8.
 */
#include "utf8.hpp"

namespace ko::remote {

std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& code) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length;
    unsigned minimum;
    if ((c & 0xE0) == 0xC0) {
        length = 2, code = c & 0x1Fu, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, code = c & 0x0Fu, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, code = c & 0x07u, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of `s` is refused before its later bytes are read.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // `minimum` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        unsigned code;
        const std::size_t length = utf8_sequence(s, i, code);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace ko::remote
