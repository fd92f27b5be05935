#pragma once

// The size an encoded image may decode to, read from its header before any
// pixel is decoded. A few kilobytes of compressed data can declare an image of
// gigabytes (a decompression bomb), and the decoder allocates whatever the
// header declares.
//
// The header is read here, format by format, the way the decoder reads it when
// it decodes, but without the decoder's own sanity checks: those turn some huge
// sizes (a side past 2^24, a PNG past 2^30 bytes) into "unknown image type",
// and its own header query reports a top-down BMP with a negative height. Any
// format read here is taken by the decoder only on the same leading bytes, so
// the size read here is the size it would decode.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <stb_image.h>

namespace ko::images {

// The most pixels an image may declare: 2^25, some 33.5 million. An 8K video
// frame (7680 x 4320) and a 24-megapixel photograph fit; the images a record
// carries for a model are usually far smaller.
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;

struct Header {
    int64_t width = 0;
    int64_t height = 0;
};

namespace detail {

// The bytes as the decoder reads them: reads past the end give 0 and stay
// there; a negative skip goes to the end.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool at_end() const { return at_ >= size_; }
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
    void skip(int32_t n) {
        if (n < 0)
            at_ = size_;
        else
            at_ += static_cast<std::size_t>(n);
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

// One line of a Radiance header, at most 1023 bytes kept, as a C string.
inline void hdr_token(Reader& in, char (&buffer)[1024]) {
    int length = 0;
    char c = static_cast<char>(in.get8());
    while (!in.at_end() && c != '\n') {
        buffer[length++] = c;
        if (length == 1023) {
            while (!in.at_end() && in.get8() != '\n') {
            }
            break;
        }
        c = static_cast<char>(in.get8());
    }
    buffer[length] = 0;
}

inline std::optional<Header> hdr(Reader& in) {
    char token[1024];
    hdr_token(in, token);
    if (std::strcmp(token, "#?RADIANCE") != 0 && std::strcmp(token, "#?RGBE") != 0) return std::nullopt;
    bool valid = false;
    for (;;) {
        hdr_token(in, token);
        if (token[0] == 0) break;
        if (std::strcmp(token, "FORMAT=32-bit_rle_rgbe") == 0) valid = true;
    }
    if (!valid) return std::nullopt;
    hdr_token(in, token);
    char* at = token;
    if (std::strncmp(at, "-Y ", 3) != 0) return std::nullopt;
    at += 3;
    const int height = static_cast<int>(std::strtol(at, &at, 10));
    while (*at == ' ') ++at;
    if (std::strncmp(at, "+X ", 3) != 0) return std::nullopt;
    at += 3;
    const int width = static_cast<int>(std::strtol(at, nullptr, 10));
    return Header{width, height};
}

// Chunks may precede the header chunk only when they are Apple's CgBI.
inline std::optional<Header> png(Reader& in) {
    in.seek(8);
    for (;;) {
        const uint32_t length = in.get32be();
        const uint32_t type = in.get32be();
        if (type == 0x43674249u) {  // CgBI
            in.skip(static_cast<int32_t>(length));
            in.get32be();  // its CRC
            continue;
        }
        if (type != 0x49484452u || length != 13) return std::nullopt;  // IHDR
        const uint32_t width = in.get32be();
        return Header{width, in.get32be()};
    }
}

inline std::optional<Header> bmp(Reader& in) {
    in.seek(14);
    const uint32_t header_size = in.get32le();
    if (header_size != 12 && header_size != 40 && header_size != 56 && header_size != 108 && header_size != 124)
        return std::nullopt;
    if (header_size == 12) {
        const unsigned width = in.get16le();
        return Header{width, in.get16le()};
    }
    const uint32_t width = in.get32le();
    // Negative: rows stored top-down; the decoder takes its magnitude.
    const int64_t height = static_cast<int32_t>(in.get32le());
    return Header{width, height < 0 ? -height : height};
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

// Digits as the decoder adds them up, wrapping at 32 bits.
inline uint32_t pnm_integer(Reader& in, char& c) {
    uint32_t value = 0;
    while (!in.at_end() && c >= '0' && c <= '9') {
        value = value * 10u + static_cast<uint32_t>(c - '0');
        c = static_cast<char>(in.get8());
    }
    return value;
}

inline std::optional<Header> pnm(Reader& in) {
    in.seek(2);
    char c = static_cast<char>(in.get8());
    pnm_skip(in, c);
    const uint32_t width = pnm_integer(in, c);
    pnm_skip(in, c);
    return Header{width, pnm_integer(in, c)};
}

// A file with no signature, taken last and only when its fixed fields make sense.
inline std::optional<Header> tga(Reader& in) {
    in.get8();
    const unsigned colour_map = in.get8();
    if (colour_map > 1) return std::nullopt;
    const unsigned type = in.get8();
    if (colour_map == 1) {
        if (type != 1 && type != 9) return std::nullopt;
        in.skip(4);
        const unsigned entry_bits = in.get8();
        if (entry_bits != 8 && entry_bits != 15 && entry_bits != 16 && entry_bits != 24 && entry_bits != 32)
            return std::nullopt;
        in.skip(4);
    } else {
        if (type != 2 && type != 3 && type != 10 && type != 11) return std::nullopt;
        in.skip(9);
    }
    const unsigned width = in.get16le();
    const unsigned height = in.get16le();
    if (width < 1 || height < 1) return std::nullopt;
    const unsigned bits = in.get8();
    if (colour_map == 1 && bits != 8 && bits != 16) return std::nullopt;
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    return Header{width, height};
}

// The size `data` declares, for the formats whose header is a few fixed
// fields; none for a JPEG (its size comes from the decoder's own header
// query, which reads it as the decoder does) or bytes of no known format.
inline std::optional<Header> declared(const unsigned char* data, std::size_t size) {
    Reader in(data, size);
    if (in.has_at(0, "#?RADIANCE\n") || in.has_at(0, "#?RGBE\n")) return hdr(in);
    if (in.has_at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return png(in);
    if (in.has_at(0, "BM")) {
        if (auto h = bmp(in)) return h;
    }
    if (in.has_at(0, "GIF87a") || in.has_at(0, "GIF89a")) {
        in.seek(6);
        const unsigned width = in.get16le();
        return Header{width, in.get16le()};
    }
    if (in.has_at(0, "8BPS")) {
        in.seek(14);
        const int32_t height = static_cast<int32_t>(in.get32be());
        return Header{static_cast<int32_t>(in.get32be()), height};
    }
    if (in.has_at(0, "\x53\x80\xF6\x34") && in.has_at(88, "PICT")) {
        in.seek(92);
        const unsigned width = in.get16be();
        return Header{width, in.get16be()};
    }
    in.seek(0);
    if (jpeg_start(in)) return std::nullopt;
    if (in.has_at(0, "P5") || in.has_at(0, "P6")) return pnm(in);
    in.seek(0);
    return tga(in);
}

}  // namespace detail

// The width and height the header declares; none when the decoder knows no
// such header (the bytes are then no image it can decode either, and
// stbi_failure_reason() tells why).
inline std::optional<Header> read_header(const unsigned char* data, std::size_t size) {
    if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (auto declared = detail::declared(data, size)) return declared;
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels) == 0) return std::nullopt;
    return Header{width, height};
}

// Whether an image has anything to read: a side or a channel count below 1
// gives none, and the resizer must never see such an image.
inline bool has_pixels(int64_t width, int64_t height, int64_t channels = 1) {
    return width > 0 && height > 0 && channels > 0;
}

// "no pixels (W x H)" or "no pixels (W x H, C channels)", for a refusal.
inline std::string no_pixels(int64_t width, int64_t height, int64_t channels = -1) {
    std::string text = "no pixels (" + std::to_string(width) + " x " + std::to_string(height);
    if (channels >= 0) text += ", " + std::to_string(channels) + " channels";
    return text + ")";
}

// Refuses (std::invalid_argument, naming `who`) a header that declares more
// than kMaxPixels.
inline void require_decodable(const Header& h, const char* who) {
    if (h.width > 0 && h.height > 0 && h.width > kMaxPixels / h.height)
        throw std::invalid_argument(std::string(who) + ": an image of " + std::to_string(h.width) + " x " +
                                    std::to_string(h.height) + " pixels is larger than the " +
                                    std::to_string(kMaxPixels) + " pixels an image may have");
}

// The decoder's reason for its last failure, as printable text: it may quote
// bytes of the image (a PNG chunk's type), which need not be text.
inline std::string failure_reason() {
    const char* reason = stbi_failure_reason();
    std::string out;
    for (const char* p = reason ? reason : "unknown"; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

}  // namespace ko::images
