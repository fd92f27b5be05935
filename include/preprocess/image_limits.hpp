#pragma once

// The size an encoded image may decode to, read from its header before any
// pixel is decoded. A few kilobytes of compressed data can declare an image of
// gigabytes (a decompression bomb), and the decoder allocates whatever the
// header declares.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <stb_image.h>

namespace ko::images {

// The most pixels an image may declare: 2^25, some 33.5 million. An 8K video
// frame (7680 x 4320) and a 24-megapixel photograph fit; the images a record
// carries for a model are usually far smaller.
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;

struct Header {
    int width = 0;
    int height = 0;
};

// The width and height the header declares; none when the decoder knows no
// such header (the bytes are then no image it can decode either).
inline std::optional<Header> read_header(const unsigned char* data, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    Header h;
    int channels = 0;
    if (stbi_info_from_memory(data, static_cast<int>(size), &h.width, &h.height, &channels) == 0) return std::nullopt;
    return h;
}

// Refuses (std::invalid_argument, naming `who`) a header that declares more
// than kMaxPixels.
inline void require_decodable(const Header& h, const char* who) {
    const int64_t pixels = int64_t{h.width} * int64_t{h.height};
    if (pixels > kMaxPixels)
        throw std::invalid_argument(std::string(who) + ": an image of " + std::to_string(h.width) + " x " +
                                    std::to_string(h.height) + " pixels is larger than the " +
                                    std::to_string(kMaxPixels) + " pixels an image may have");
}

}  // namespace ko::images
