#pragma once

// The header reader of the image decoder: what an encoded image declares,
// read before any pixel is decoded: its format, its size, and what its body
// must hold for that size. A few kilobytes of compressed data can declare an
// image of gigabytes (a decompression bomb), and the decoder allocates
// whatever the header declares; a few kilobytes can also declare a small image
// whose data inflates to gigabytes, or whose scans pass over it thousands of
// times; and data cut short would decode to a partly black image.
//
// Only the formats the engine decodes are recognised here (PNG, JPEG, BMP, GIF
// and 8-bit binary PNM); any other bytes are refused before the decoder sees
// them. The header is read format by format the way the decoder reads it when
// it decodes, but without the decoder's own sanity checks: those turn some
// huge sizes (a side past 2^24, a PNG past 2^30 bytes) into "unknown image
// type", and its own header query reports a top-down BMP with a negative
// height. Each format is taken by the decoder only on the same leading bytes,
// so the size read here is the size it would decode. A JPEG's size is not
// read here: the decoder's header query (image_decoder.cpp) reads it as it
// decodes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "preprocess/image_limits.hpp"

namespace ko::images {

enum class Format { png, jpeg, bmp, gif, pnm };

struct Header {
    Format format = Format::png;
    int64_t width = 0;
    int64_t height = 0;
    // The samples per pixel the decoder holds while it decodes: the image's
    // own channels, 16-bit ones counted twice (a JPEG's come with its size).
    int64_t channels = 4;
    // PNG: the bytes its image data inflates to by its header, each row of
    // samples with its filter byte (the seven passes' rows when interlaced);
    // 0 when a side is past kMaxPixels (refused for its size).
    int64_t inflated = 0;
    // JPEG: its scans, and the blocks of 8 x 8 samples they code together
    // (each block once for every scan that codes it).
    int64_t scans = 0;
    int64_t scan_blocks = 0;
    // Why its body cannot be read whole (its data ends before the image its
    // header declares does, or it has no image), or empty.
    std::string incomplete;
};

// Bytes refused before decoding, and why.
struct Refusal {
    std::string reason;
};

namespace detail {

inline Header sized(Format format, int64_t width, int64_t height, int64_t channels) {
    Header header;
    header.format = format;
    header.width = width;
    header.height = height;
    header.channels = channels;
    return header;
}

// The bytes as the decoder reads them: reads past the end give 0 and stay
// there.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    bool at_end() const { return at_ >= size_; }
    std::size_t size() const { return size_; }
    std::size_t position() const { return at_; }
    unsigned get8() { return at_ < size_ ? data_[at_++] : 0u; }
    unsigned peek8() const { return at_ < size_ ? data_[at_] : 0u; }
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
    void skip(std::size_t n) { at_ = n > size_ - std::min(at_, size_) ? size_ + 1 : at_ + n; }
    bool has_at(std::size_t at, std::string_view text) const {
        return size_ >= at + text.size() && std::memcmp(data_ + at, text.data(), text.size()) == 0;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

inline bool within_pixel_limit(int64_t width, int64_t height) {
    return width <= kMaxPixels && height <= kMaxPixels;
}

// The bytes of a PNG's image data inflated: rows of `width` pixels of `bits`
// bits, each with its filter byte, in the seven passes of the interlaced
// order or in one.
inline int64_t png_inflated(int64_t width, int64_t height, int64_t bits, bool interlaced) {
    const auto rows = [&](int64_t w, int64_t h) { return w > 0 && h > 0 ? h * (1 + (w * bits + 7) / 8) : 0; };
    if (!interlaced) return rows(width, height);
    // Each pass: the first column and row, and the steps between them.
    static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    int64_t total = 0;
    for (const auto& p : kPasses)
        total += rows((width - p[0] + p[2] - 1) / p[2], (height - p[1] + p[3] - 1) / p[3]);
    return total;
}

// The header chunk comes first. The chunks are walked as the decoder walks
// them, each skipped by its length, up to the end chunk, which must be there:
// past the data the decoder would read a chunk of type 0. Two kinds are
// refused: Apple's CgBI, anywhere, after which the decoder would read red and
// blue swapped; and a critical chunk it does not know, for which it would
// write its failure reason into one buffer shared by every thread. Data
// chunks holding more than the declared rows can need (png_data_bound) are
// refused too.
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
    in.get16be();  // compression and filter methods
    const bool interlaced = in.get8() != 0;
    // Grey, colour, palette (expanded to colour with alpha), grey with alpha, colour with alpha.
    const int64_t channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : 4;
    Header header = sized(Format::png, width, height, depth == 16 ? 2 * channels : channels);
    const int64_t samples = colour == 3 ? 1 : channels;  // a palette image holds one index per pixel
    if (within_pixel_limit(width, height)) header.inflated = png_inflated(width, height, samples * depth, interlaced);
    in.seek(8);
    int64_t data = 0;  // the bytes of its data chunks
    for (;;) {
        if (in.at_end()) {
            header.incomplete = "PNG data ends before its IEND chunk (cut short)";
            break;
        }
        const std::size_t length = in.get32be();
        const uint32_t type = in.get32be();
        if (type == kApple) return Refusal{"Apple's CgBI PNG variant is not read"};
        if (type == kEnd) break;
        const bool critical = (type & (1u << 29)) == 0;
        if (critical && type != kHeader && type != kPalette && type != kData)
            return Refusal{"PNG with a critical chunk of an unknown type"};
        if (type == kData) data += static_cast<int64_t>(length);
        in.skip(length);
        in.skip(4);  // the CRC
    }
    if (header.inflated > 0 && data > png_data_bound(header.inflated))
        return Refusal{"PNG of " + std::to_string(data) + " bytes of compressed data, more than the " +
                       std::to_string(png_data_bound(header.inflated)) + " its " + std::to_string(header.inflated) +
                       " bytes of rows can need"};
    return header;
}

// The pixel rows begin at the offset the file header gives, each padded to 4
// bytes (the last one's padding may be left out).
inline std::variant<Header, Refusal> bmp(Reader& in) {
    in.seek(10);
    const uint32_t offset = in.get32le();
    const uint32_t header_size = in.get32le();
    if (header_size != 12 && header_size != 40 && header_size != 56 && header_size != 108 && header_size != 124)
        return Refusal{"BMP of an unknown header size"};
    Header header = sized(Format::bmp, 0, 0, 4);
    if (header_size == 12) {
        header.width = in.get16le();
        header.height = in.get16le();
    } else {
        header.width = in.get32le();
        // Negative: rows stored top-down; the decoder takes its magnitude.
        const int64_t height = static_cast<int32_t>(in.get32le());
        header.height = height < 0 ? -height : height;
    }
    in.get16le();  // planes
    const int64_t bits = in.get16le();
    // Run-length coded rows (compression 1 or 2) are refused by the decoder, by name.
    const uint32_t compression = header_size == 12 ? 0 : in.get32le();
    if (within_pixel_limit(header.width, header.height) && header.width > 0 && header.height > 0 && bits <= 32 &&
        compression != 1 && compression != 2) {
        const int64_t row = (header.width * bits + 7) / 8;
        const int64_t end = offset + (row + 3) / 4 * 4 * (header.height - 1) + row;
        if (static_cast<int64_t>(in.size()) < end)
            header.incomplete = "BMP data ends at byte " + std::to_string(in.size()) + ", before its pixels do (at byte " +
                                std::to_string(end) + ", cut short)";
    }
    return header;
}

// Sub-blocks up to their terminator, which must be within the data.
inline bool gif_blocks(Reader& in) {
    for (;;) {
        if (in.at_end()) return false;
        const unsigned length = in.get8();
        if (length == 0) return true;
        in.skip(length);
    }
}

// The blocks are walked as the decoder walks them up to the end of the first
// image's data, which must be within the data: the decoder would read zeros
// past it, a black or transparent image.
inline std::variant<Header, Refusal> gif(Reader& in) {
    in.seek(6);
    const unsigned width = in.get16le();
    Header header = sized(Format::gif, width, in.get16le(), 4);
    const unsigned flags = in.get8();
    in.skip(2);  // background and aspect ratio
    if (flags & 0x80) in.skip(3u * (2u << (flags & 7)));
    const std::string cut = "GIF data ends before its first image does (cut short)";
    for (;;) {
        if (in.at_end()) {
            header.incomplete = cut;
            return header;
        }
        const unsigned tag = in.get8();
        if (tag == 0x21) {  // an extension: its label, then sub-blocks
            if (in.get8() == 0xF9) {
                // The decoder reads a graphic control block of another size
                // than 4 as that one block alone.
                const unsigned length = in.get8();
                in.skip(length);
                if (length == 4 && !gif_blocks(in)) header.incomplete = cut;
            } else if (!gif_blocks(in)) {
                header.incomplete = cut;
            }
        } else if (tag == 0x2C) {  // the image: its place and size, its colours, its code size, its data
            in.skip(8);
            const unsigned image_flags = in.get8();
            if (image_flags & 0x80) in.skip(3u * (2u << (image_flags & 7)));
            if (in.get8() > 12) return Refusal{"GIF with an LZW code size past 12 bits"};
            if (!gif_blocks(in)) header.incomplete = cut;
            return header;
        } else if (tag == 0x3B) {
            header.incomplete = "GIF without an image (its trailer comes first)";
            return header;
        } else {
            return header;  // the decoder refuses the block, naming it
        }
        if (!header.incomplete.empty()) return header;
    }
}

inline bool jpeg_start(Reader& in) {
    if (in.get8() != 0xFF) return false;
    unsigned marker = in.get8();
    while (marker == 0xFF) marker = in.get8();
    return marker == 0xD8;
}

// Skips a scan's coded data, up to the 0xFF of the marker after it: a 0xFF
// in the data is followed by 0 (a stuffed byte) or a restart marker.
inline void jpeg_scan_data(Reader& in) {
    while (!in.at_end()) {
        if (in.get8() != 0xFF) continue;
        const unsigned next = in.peek8();
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            in.get8();
        } else {
            in.seek(in.position() - 1);
            return;
        }
    }
}

// The frame as the decoder reads it (its first frame marker, of the kinds it
// decodes): the components' ids and sampling, and the blocks of each one's
// plane (whole MCUs, an upper bound on what a scan codes of it).
struct JpegFrame {
    bool read = false;
    bool progressive = false;
    int components = 0;
    unsigned id[4] = {};
    int64_t blocks[4] = {};
};

inline JpegFrame jpeg_frame(Reader& in, bool progressive) {
    JpegFrame frame;
    frame.progressive = progressive;
    in.get8();  // precision
    const int64_t height = in.get16be();
    const int64_t width = in.get16be();
    const unsigned count = in.get8();
    if (count != 1 && count != 3 && count != 4) return frame;  // the decoder refuses it
    unsigned h[4], v[4];
    unsigned h_max = 1, v_max = 1;
    for (unsigned k = 0; k < count; ++k) {
        frame.id[k] = in.get8();
        const unsigned sampling = in.get8();
        h[k] = std::clamp(sampling >> 4, 1u, 4u);
        v[k] = std::clamp(sampling & 15u, 1u, 4u);
        in.get8();  // its quantisation table
        h_max = std::max(h_max, h[k]);
        v_max = std::max(v_max, v[k]);
    }
    const int64_t mcu_x = (width + 8 * h_max - 1) / (8 * h_max);
    const int64_t mcu_y = (height + 8 * v_max - 1) / (8 * v_max);
    for (unsigned k = 0; k < count; ++k) frame.blocks[k] = mcu_x * h[k] * mcu_y * v[k];
    frame.components = static_cast<int>(count);
    frame.read = true;
    return frame;
}

// The markers are walked as the decoder walks them, to the end marker, and
// the scans counted, with the blocks they code. Before the frame the decoder
// skips bytes between markers; after it, a marker it does not take (or bytes
// where a marker belongs) ends its reading with the image unfinished, and so
// does the end of the data. A component that no scan codes (for a
// progressive frame: no first scan of its DC coefficients) would keep the
// bytes its plane's memory held.
inline void jpeg(Reader& in, Header& header) {
    bool frame = false;
    JpegFrame components;
    bool coded[4] = {};
    for (;;) {
        if (in.at_end()) {
            header.incomplete = "JPEG data ends before its end-of-image marker (cut short)";
            return;
        }
        unsigned marker = in.get8();
        if (marker != 0xFF) {
            if (!frame) continue;
            header.incomplete = "JPEG with other bytes where a marker belongs, before its end";
            return;
        }
        while (marker == 0xFF && !in.at_end()) marker = in.get8();
        if (marker == 0xD9) {
            if (header.scans == 0) {
                header.incomplete = "JPEG without a scan";
            } else {
                for (int k = 0; k < components.components; ++k)
                    if (!coded[k])
                        header.incomplete = components.progressive
                                                ? "JPEG with a component that no scan gives its DC coefficients"
                                                : "JPEG with a component that no scan codes";
            }
            return;
        }
        const bool taken = marker == 0xDA || marker == 0xDC || marker == 0xDD || marker == 0xDB || marker == 0xC4 ||
                           (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        const bool frame_marker = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                  marker != 0xCC;
        if (frame && !taken) {
            header.incomplete = "JPEG with a marker the decoder stops at before its end";
            return;
        }
        const std::size_t segment = in.position();
        const unsigned length = in.get16be();
        if (frame_marker) {
            frame = true;
            if (marker <= 0xC2) components = jpeg_frame(in, marker == 0xC2);
        }
        if (marker == 0xDA) {
            ++header.scans;
            const unsigned count = in.get8();
            for (unsigned s = 0; s < count && s < 4; ++s) {
                const unsigned id = in.get8();
                in.get8();  // its tables
                // The decoder takes the first component of that id.
                for (int k = 0; k < components.components; ++k) {
                    if (components.id[k] != id) continue;
                    header.scan_blocks += components.blocks[k];
                    const std::size_t after = in.position();
                    in.seek(segment + 2 + 1 + 2 * count);
                    const unsigned spectral_start = in.get8();
                    in.get8();
                    const unsigned approximation_high = in.get8() >> 4;
                    in.seek(after);
                    if (!components.progressive || (spectral_start == 0 && approximation_high == 0)) coded[k] = true;
                    break;
                }
            }
        }
        in.seek(segment);
        in.skip(length < 2 ? 2 : length);
        if (marker == 0xDA) jpeg_scan_data(in);
    }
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
// would be read unscaled (or, past 255, with its two bytes swapped). The
// decoder itself refuses data cut short.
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
    return sized(Format::pnm, width, height, channels);
}

}  // namespace detail

// The format and size `data` declares, or why it is refused: bytes of no
// format read here. A JPEG comes with no size (0 x 0): the decoder's header
// query reads it.
inline std::variant<Header, Refusal> declared(const unsigned char* data, std::size_t size) {
    detail::Reader in(data, size);
    if (in.has_at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return detail::png(in);
    if (in.has_at(0, "BM")) return detail::bmp(in);
    if (in.has_at(0, "GIF87a") || in.has_at(0, "GIF89a")) return detail::gif(in);
    if (detail::jpeg_start(in)) {
        Header header = detail::sized(Format::jpeg, 0, 0, 0);
        detail::jpeg(in, header);
        return header;
    }
    if (in.has_at(0, "P5") || in.has_at(0, "P6")) return detail::pnm(in);
    return Refusal{"not an image in a format read here (PNG, JPEG, BMP, GIF or 8-bit binary PNM)"};
}

}  // namespace ko::images
