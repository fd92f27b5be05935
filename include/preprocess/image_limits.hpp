#pragma once

// What an encoded image declares in its header, read before any pixel is
// decoded: its format and its size. A few kilobytes of compressed data can
// declare an image of gigabytes (a decompression bomb), and the decoder
// allocates whatever the header declares.
//
// Only the formats the engine decodes are recognised here (PNG, JPEG, BMP, GIF
// and 8-bit binary PNM); any other bytes are refused before the decoder sees
// them. The header is read format by format the way the decoder reads it when
// it decodes, but without the decoder's own sanity checks: those turn some
// huge sizes (a side past 2^24, a PNG past 2^30 bytes) into "unknown image
// type", and its own header query reports a top-down BMP with a negative
// height. Each format is taken by the decoder only on the same leading bytes,
// so the size read here is the size it would decode. A JPEG's size is not
// read here: its header query (image_decoder.hpp) reads it as it decodes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

namespace ko::images {

// The most pixels an image may declare: 2^25, some 33.5 million. An 8K video
// frame (7680 x 4320) and a 24-megapixel photograph fit; the images a record
// carries for a model are usually far smaller.
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;

enum class Format { png, jpeg, bmp, gif, pnm };

struct Header {
    Format format = Format::png;
    int64_t width = 0;
    int64_t height = 0;
    // The samples per pixel the decoder holds while it decodes: the image's
    // own channels, 16-bit ones counted twice (a JPEG's come with its size).
    int64_t channels = 4;
};

// Bytes refused before decoding, and why.
struct Refusal {
    std::string reason;
};

namespace detail {

// The bytes as the decoder reads them: reads past the end give 0 and stay
// there.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool at_end() const { return at_ >= size_; }
    std::size_t position() const { return at_; }
    unsigned get8() { return at_ < size_ ? data_[at_++] : 0u; }
    unsigned get16be() {
        const unsigned z = get8();
        return (z << 8) + get8();
    }
    uint32_t get32be() {
        const uint32_t z = get16be();
        return (z << 16) + get16be();
    }
    unsigned get16le() {
        const unsigned z = get8();
        return z + (get8() << 8);
    }
    uint32_t get32le() {
        const uint32_t z = get16le();
        return z + (uint32_t{get16le()} << 16);
    }
    void seek(std::size_t at) { at_ = at; }
    bool has_at(std::size_t at, std::string_view text) const {
        return size_ >= at + text.size() && std::memcmp(data_ + at, text.data(), text.size()) == 0;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The header chunk comes first. The chunks are walked as the decoder walks
// them, each skipped by its length, and two kinds are refused: Apple's CgBI,
// anywhere, after which the decoder would read red and blue swapped; and a
// critical chunk it does not know, for which it would write its failure
// reason into one buffer shared by every thread.
inline std::variant<Header, Refusal> png(Reader& in) {
    constexpr uint32_t kHeader = 0x49484452u, kPalette = 0x504C5445u, kData = 0x49444154u, kEnd = 0x49454E44u,
                       kApple = 0x43674249u;
    in.seek(8);
    if (in.get32be() != 13 || in.get32be() != kHeader) {
        in.seek(12);
        if (in.get32be() == kApple) return Refusal{"Apple's CgBI PNG variant is not read"};
        return Refusal{"corrupt PNG: no IHDR chunk first"};
    }
    const uint32_t width = in.get32be();
    const uint32_t height = in.get32be();
    const unsigned depth = in.get8();
    const unsigned colour = in.get8();
    // Grey, colour, palette (expanded to colour with alpha), grey with alpha, colour with alpha.
    const int64_t channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : 4;
    const Header header{Format::png, width, height, depth == 16 ? 2 * channels : channels};
    in.seek(8);
    while (!in.at_end()) {
        const std::size_t length = in.get32be();
        const uint32_t type = in.get32be();
        if (type == kApple) return Refusal{"Apple's CgBI PNG variant is not read"};
        if (type == kEnd) break;
        const bool critical = (type & (1u << 29)) == 0;
        if (critical && type != kHeader && type != kPalette && type != kData)
            return Refusal{"PNG with a critical chunk of an unknown type"};
        in.seek(in.position() + length + 4);  // the data and the CRC
    }
    return header;
}

inline std::variant<Header, Refusal> bmp(Reader& in) {
    in.seek(14);
    const uint32_t header_size = in.get32le();
    if (header_size != 12 && header_size != 40 && header_size != 56 && header_size != 108 && header_size != 124)
        return Refusal{"BMP of an unknown header size"};
    if (header_size == 12) {
        const unsigned width = in.get16le();
        return Header{Format::bmp, width, in.get16le(), 4};
    }
    const uint32_t width = in.get32le();
    // Negative: rows stored top-down; the decoder takes its magnitude.
    const int64_t height = static_cast<int32_t>(in.get32le());
    return Header{Format::bmp, width, height < 0 ? -height : height, 4};
}

inline bool jpeg_start(Reader& in) {
    if (in.get8() != 0xFF) return false;
    unsigned marker = in.get8();
    while (marker == 0xFF) marker = in.get8();
    return marker == 0xD8;
}

inline bool pnm_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline void pnm_skip(Reader& in, char& c) {
    for (;;) {
        while (!in.at_end() && pnm_space(c)) c = static_cast<char>(in.get8());
        if (in.at_end() || c != '#') break;
        while (!in.at_end() && c != '\n' && c != '\r') c = static_cast<char>(in.get8());
    }
}

// Digits as the decoder adds them up, in a 32-bit signed integer: a value
// past its range is none (the decoder's sum would overflow).
inline int64_t pnm_integer(Reader& in, char& c) {
    int64_t value = 0;
    while (!in.at_end() && c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return -1;
        c = static_cast<char>(in.get8());
    }
    return value;
}

// Binary grey (P5) or colour (P6) of 8 bits: a largest value other than 255
// would be read unscaled (or, past 255, with its two bytes swapped).
inline std::variant<Header, Refusal> pnm(Reader& in) {
    const int64_t channels = in.has_at(0, "P6") ? 3 : 1;
    in.seek(2);
    char c = static_cast<char>(in.get8());
    pnm_skip(in, c);
    const int64_t width = pnm_integer(in, c);
    pnm_skip(in, c);
    const int64_t height = pnm_integer(in, c);
    pnm_skip(in, c);
    const int64_t largest = pnm_integer(in, c);
    if (width < 0 || height < 0 || largest < 0) return Refusal{"PNM with a number past 2^31"};
    if (largest != 255) return Refusal{"PNM with a largest value other than 255 (only 8-bit PNM is read)"};
    return Header{Format::pnm, width, height, channels};
}

}  // namespace detail

// The format and size `data` declares, or why it is refused: bytes of no
// format read here. A JPEG comes with no size (0 x 0): the decoder's header
// query reads it.
inline std::variant<Header, Refusal> declared(const unsigned char* data, std::size_t size) {
    detail::Reader in(data, size);
    if (in.has_at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return detail::png(in);
    if (in.has_at(0, "BM")) return detail::bmp(in);
    if (in.has_at(0, "GIF87a") || in.has_at(0, "GIF89a")) {
        in.seek(6);
        const unsigned width = in.get16le();
        return Header{Format::gif, width, in.get16le(), 4};
    }
    if (detail::jpeg_start(in)) return Header{Format::jpeg, 0, 0, 0};
    if (in.has_at(0, "P5") || in.has_at(0, "P6")) return detail::pnm(in);
    return Refusal{"not an image in a format read here (PNG, JPEG, BMP, GIF or 8-bit binary PNM)"};
}

}  // namespace ko::images
