#include "common/persist/persist.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace ko::persist {

namespace {

// Metainfo byte: bit 2 = a type literal follows, bits 3-4 = width code of lengths.
constexpr std::uint8_t kLiteralPresent = 0x04;
constexpr unsigned kWidthShift = 3;
constexpr std::uint8_t kKnownMetaBits = 0x1C;

}  // namespace

void fail(struct_pack::err_code code) { throw load_error(code); }

unsigned Sizer::width_code() const {
    if (largest_ < 0x100) return 0;
    if (largest_ < 0x10000) return 1;
    if (largest_ <= 0xFFFFFFFFull) return 2;
    return 3;
}

bool Reader::flag() {
    const auto c = value<std::uint8_t>();
    if (c > 1) fail(struct_pack::err_code::invalid_buffer);
    return c == 1;
}

std::size_t Reader::length(std::size_t element_min) {
    std::uint64_t n = 0;
    bytes(&n, width_);
    // Checked before anything is allocated, so a damaged length cannot ask
    // for more memory than the buffer could ever fill.
    if (n > remaining() / (element_min == 0 ? 1 : element_min)) fail(struct_pack::err_code::no_buffer_space);
    return static_cast<std::size_t>(n);
}

namespace detail {

Writer start_root(char* out, std::uint32_t id, unsigned width_code, std::span<const std::uint8_t> literal) {
    Writer w(out, 1u << width_code);
    w.value<std::uint32_t>(id | 1u);
    w.value<std::uint8_t>(static_cast<std::uint8_t>(kLiteralPresent | (width_code << kWidthShift)));
    w.bytes(literal.data(), literal.size());
    w.value<std::uint8_t>(0);
    return w;
}

void require_image_size(std::size_t measured, std::size_t given) {
    if (given != measured)
        throw std::invalid_argument("the state takes " + std::to_string(measured) + " bytes, the storage given holds " +
                                    std::to_string(given));
}

std::uint32_t root_id(std::string_view buffer) {
    if (buffer.size() < 4) fail(struct_pack::err_code::no_buffer_space);
    std::uint32_t word;
    std::memcpy(&word, buffer.data(), 4);
    return word & ~1u;
}

Reader open_root(std::string_view buffer, std::span<const std::uint8_t> literal) {
    std::uint32_t word;
    std::memcpy(&word, buffer.data(), 4);  // root_id has checked the size
    const char* p = buffer.data() + 4;
    const char* end = buffer.data() + buffer.size();
    if ((word & 1u) == 0) return Reader(p, end, 1);  // bare payload, 1-byte lengths

    if (p == end) fail(struct_pack::err_code::no_buffer_space);
    const auto meta = static_cast<std::uint8_t>(*p++);
    if ((meta & ~kKnownMetaBits) != 0) fail(struct_pack::err_code::invalid_buffer);
    if ((meta & kLiteralPresent) != 0) {
        // Compare what is there first: a different literal is reported as
        // such even when the buffer is also cut short.
        const std::size_t available = static_cast<std::size_t>(end - p);
        const std::size_t n = std::min(available, literal.size());
        if (n != 0 && std::memcmp(p, literal.data(), n) != 0) fail(struct_pack::err_code::type_literal_mismatch);
        if (available < literal.size() + 1) fail(struct_pack::err_code::no_buffer_space);
        if (p[literal.size()] != '\0') fail(struct_pack::err_code::type_literal_mismatch);
        p += literal.size() + 1;
    }
    return Reader(p, end, 1u << ((meta >> kWidthShift) & 3u));
}

}  // namespace detail

}  // namespace ko::persist
