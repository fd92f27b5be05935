#pragma once

// UTF-8 text as the remote clients take it from their servers: a reply's
// strings reach Python as str, which holds nothing else.

#include <cstddef>
#include <string_view>

namespace ko::remote {

// The length of the UTF-8 sequence at s[i] (at or above 0x80), with its code
// point in `code`; 0 when the bytes there are not one (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i, unsigned& code);

// Whether all of `s` is UTF-8 text.
bool is_utf8(std::string_view s);

}  // namespace ko::remote
