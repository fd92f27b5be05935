/*
 * Computes a SHA-256 digest through OpenSSL's EVP interface and returns it as lowercase
 * hexadecimal text. A failing step is written to the error channel and yields an empty string,
 * which a caller can tell from a digest because that has 64 characters.
 */
#include "data_store/auth.hpp"

#include <memory>

#include <openssl/evp.h>

#include "common/diagnostics.hpp"

namespace ko::auth {

namespace {

std::string fail(std::string_view why) {
    ko::diag::line(ko::diag::Channel::err, why);
    return {};
}

}  // namespace

std::string sha256Hex(const std::string_view& data) {
    // The smart pointer frees the context on the early returns too.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) return fail("Failed to create EVP context");
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail("ko::auth : failed to initialize digest");
    if (EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1)
        return fail("ko::auth : failed to update hash digest");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return fail("ko::auth : failed to finalize hash digest");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3c becomes 3, then c.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace ko::auth
