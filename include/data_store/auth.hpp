#pragma once

#include <string>
#include <string_view>

namespace ko::auth {

// The SHA-256 digest of `data` as 64 lowercase hexadecimal characters; the
// empty text (and a line on standard error) when the digest library fails.
std::string sha256Hex(const std::string_view& data);

}  // namespace ko::auth
