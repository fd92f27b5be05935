#pragma once

// Byte strings written as hex, the form the expected images are kept in.

#include <string>
#include <string_view>

namespace ko::testing {

// Lower-case hex, bytes joined by `separator` ("01 ff" or "01ff").
inline std::string hex(std::string_view bytes, std::string_view separator = " ") {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += separator;
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// The bytes of hex text; spaces between digits are ignored.
inline std::string unhex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

}  // namespace ko::testing
