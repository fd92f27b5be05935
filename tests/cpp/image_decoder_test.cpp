// The engine's image decoder, the one path by which the image features and
// the CLIP encoder read images: small images of every format it reads, made
// here, decode to their pixels; their truncations and random mutations
// either decode to an image of the size their header declares or are
// refused with the decoder's errors, and never read out of bounds (this
// program also runs under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "preprocess/image_decoder.hpp"
#include "stb_image_write.h"

namespace {

using Bytes = std::string;

std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

unsigned draw(unsigned n) { return static_cast<unsigned>(ko::c_rand()) % n; }

// An image of known samples: `channels` per pixel, 8 bits each.
struct Source {
    int width, height, channels;
    std::vector<unsigned char> samples;
};

Source source(int width, int height, int channels) {
    Source s{width, height, channels, std::vector<unsigned char>(static_cast<std::size_t>(width * height * channels))};
    for (auto& v : s.samples) v = static_cast<unsigned char>(draw(256));
    return s;
}

// ---- PNG: stored (uncompressed) deflate blocks, any colour type and depth ----

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

std::string zlib_stored(const std::string& raw) {
    std::string out = "\x78\x01";
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        out += static_cast<char>(at + n == raw.size() ? 1 : 0);
        out += le16(static_cast<unsigned>(n)) + le16(static_cast<unsigned>(~n & 0xFFFF));
        out += raw.substr(at, n);
        at += n;
    } while (at < raw.size());
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return out + be32((b << 16) | a);
}

// Rows of random samples (filter bytes 0 to 4 included), interlaced or not.
std::string png(int width, int height, int colour_type, int depth, bool interlaced) {
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const auto row_bytes = [&](int w) { return 1 + (w * channels[colour_type] * depth + 7) / 8; };
    std::string raw;
    const auto rows = [&](int w, int h) {
        if (w <= 0 || h <= 0) return;
        for (int y = 0; y < h; ++y) {
            raw += static_cast<char>(draw(5));
            for (int k = 1; k < row_bytes(w); ++k) raw += static_cast<char>(draw(256));
        }
    };
    if (!interlaced) {
        rows(width, height);
    } else {
        const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : passes) rows((width - p[0] + p[2] - 1) / p[2], (height - p[1] + p[3] - 1) / p[3]);
    }
    std::string header = be32(width) + be32(height);
    header += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, static_cast<char>(interlaced)};
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header);
    if (colour_type == 3) {
        std::string palette;
        for (int k = 0; k < 3 * (1 << depth); ++k) palette += static_cast<char>(draw(256));
        out += chunk("PLTE", palette) + chunk("tRNS", std::string(2, '\x80'));
    }
    return out + chunk("IDAT", zlib_stored(raw)) + chunk("IEND", "");
}

// ---- BMP: palette depths, 16, 24 and 32 bits, three header sizes ----

std::string bmp(int width, int height, int bits, uint32_t header_size, bool top_down) {
    const int palette = bits <= 8 ? 1 << bits : 0;
    const int entry = header_size == 12 ? 3 : 4;
    const int stride = (width * bits + 31) / 32 * 4;
    const uint32_t offset = 14 + header_size + palette * entry;
    std::string out = "BM" + le32(offset + stride * height) + le32(0) + le32(offset) + le32(header_size);
    if (header_size == 12) {
        out += le16(width) + le16(height) + le16(1) + le16(bits);
    } else {
        out += le32(width) + le32(top_down ? -height : height) + le16(1) + le16(bits) + le32(0) +
               le32(stride * height) + le32(2835) + le32(2835) + le32(palette) + le32(0);
        out += std::string(header_size - 40, '\0');
    }
    for (int k = 0; k < palette * entry; ++k) out += static_cast<char>(draw(256));
    for (int k = 0; k < stride * height; ++k) out += static_cast<char>(draw(256));
    return out;
}

// ---- GIF: LZW codes written one per pixel, with a clear code before the
// code size would grow ----

std::string gif(const Source& s, bool interlaced, bool transparency) {
    // The samples are palette indexes of 4 bits.
    const int depth = 4, clear = 1 << depth, end = clear + 1;
    std::string out = "GIF89a" + le16(s.width) + le16(s.height) + std::string("\xF3\0\0", 3);
    for (int k = 0; k < 3 * (1 << depth); ++k) out += static_cast<char>(draw(256));
    if (transparency) out += std::string("\x21\xF9\x04\x01\0\0\x03\0", 8);
    out += std::string(",") + le16(0) + le16(0) + le16(s.width) + le16(s.height);
    out += interlaced ? '\x40' : '\0';
    out += static_cast<char>(depth);
    std::string codes;
    uint32_t bits = 0;
    int count = 0;
    const auto put = [&](int code) {
        bits |= static_cast<uint32_t>(code) << count;
        for (count += depth + 1; count >= 8; count -= 8, bits >>= 8) codes += static_cast<char>(bits & 0xFF);
    };
    int since_clear = 0;
    put(clear);
    for (unsigned char v : s.samples) {
        if (since_clear == (1 << depth) - 2) {
            put(clear);
            since_clear = 0;
        }
        put(v & 0xF);
        ++since_clear;
    }
    put(end);
    if (count > 0) codes += static_cast<char>(bits & 0xFF);
    for (std::size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        out += static_cast<char>(block.size()) + block;
    }
    return out + std::string("\0;", 2);
}

// ---- PNM: binary grey (P5) or colour (P6), 8 bits ----

std::string pnm(const Source& s) {
    return (s.channels == 1 ? "P5\n" : "P6\n# made here\n") + std::to_string(s.width) + " " +
           std::to_string(s.height) + "\n255\n" + std::string(s.samples.begin(), s.samples.end());
}

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string jpeg(const Source& s, int quality, bool progressive_marker) {
    std::string out;
    stbi_write_jpg_to_func(append, &out, s.width, s.height, s.channels, s.samples.data(), quality);
    // The same data under the progressive frame marker reaches that decoder's code.
    const auto at = out.find("\xFF\xC0");
    if (progressive_marker && at != std::string::npos) out[at + 1] = '\xC2';
    return out;
}

// Every accepted format, in its variants, of a few small sizes.
std::vector<Bytes> seeds() {
    std::srand(7);
    std::vector<Bytes> out;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {5, 3}, {9, 7}}) {
        for (const auto& [type, depths] : std::vector<std::pair<int, std::vector<int>>>{
                 {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}})
            for (int depth : depths)
                for (bool interlaced : {false, true}) out.push_back(png(w, h, type, depth, interlaced));
        for (int bits : {1, 4, 8, 16, 24, 32}) out.push_back(bmp(w, h, bits, 40, bits == 24));
        out.push_back(bmp(w, h, 8, 12, false));
        out.push_back(bmp(w, h, 32, 108, false));
        for (bool interlaced : {false, true}) out.push_back(gif(source(w, h, 1), interlaced, !interlaced));
        out.push_back(pnm(source(w, h, 1)));
        out.push_back(pnm(source(w, h, 3)));
        out.push_back(jpeg(source(w, h, 3), 50, false));
        out.push_back(jpeg(source(w, h, 3), 95, true));
        out.push_back(jpeg(source(w, h, 1), 90, false));
    }
    return out;
}

// One case through the decoder, as the image features and the CLIP encoder
// call it: an image of the size its header declares, or a documented
// refusal. Images declaring more than 2^16 pixels are only inspected, to keep
// the run short.
void exercise(const Bytes& bytes, int channels) {
    try {
        const auto header = ko::images::inspect_record({&bytes, 1}, channels, "test").front();
        if (header.width * header.height > (1 << 16)) return;
        const auto pixels = ko::images::decode(bytes, header, channels);
        ASSERT_EQ(pixels.width, header.width);
        ASSERT_EQ(pixels.height, header.height);
        ASSERT_EQ(pixels.channels, channels);
        // Every sample was written: reading them all is defined (the
        // sanitizers see any read past the end).
        unsigned sum = 0;
        for (int k = 0; k < pixels.width * pixels.height * channels; ++k) sum += pixels.data[k];
        (void)sum;
    } catch (const ko::images::undecodable&) {
    } catch (const std::invalid_argument&) {
    }
}

TEST(ImageDecoder, TruncatedAndMutatedImagesOfEveryFormatDecodeOrAreRefused) {
    const std::vector<Bytes> images = seeds();
    std::srand(20260101);
    std::size_t cases = 0;
    for (const Bytes& image : images) {
        SCOPED_TRACE(cases);
        // The image itself, then cut short at every few bytes.
        const std::size_t step = std::max<std::size_t>(1, image.size() / 24);
        for (std::size_t size = image.size();; size -= std::min(size, step)) {
            exercise(image.substr(0, size), 1 + static_cast<int>(cases % 4));
            ++cases;
            if (size == 0) break;
        }
        // Then mutated: a few bytes set, bit-flipped, nudged or moved.
        for (int m = 0; m < 48; ++m) {
            Bytes mutated = image;
            for (int k = 1 + static_cast<int>(draw(4)); k > 0 && !mutated.empty(); --k) {
                const std::size_t at = draw(static_cast<unsigned>(mutated.size()));
                switch (draw(6)) {
                    case 0: mutated[at] = static_cast<char>(draw(256)); break;
                    case 1: mutated[at] = static_cast<char>(mutated[at] ^ (1 << draw(8))); break;
                    case 2: mutated[at] = "\x00\xFF\x7F\x80"[draw(4)]; break;
                    case 3: mutated[at] = static_cast<char>(mutated[at] + (draw(2) ? 1 : -1)); break;
                    case 4: mutated.erase(at, 1 + draw(8)); break;
                    default: {
                        const Bytes piece = mutated.substr(at, 1 + draw(8));
                        mutated.insert(at, piece);
                    }
                }
            }
            exercise(mutated, 1 + static_cast<int>(cases % 4));
            ++cases;
        }
    }
    EXPECT_GT(cases, 4000u);
}

// Lossless formats decode to their own samples, each in its own channel count.
TEST(ImageDecoder, LosslessImagesDecodeToTheirSamples) {
    std::srand(3);
    const auto decoded = [](const Bytes& bytes, int channels) {
        const auto pixels = ko::images::decode(bytes, ko::images::inspect(bytes, "test"), channels);
        return std::vector<unsigned char>(pixels.data.get(),
                                          pixels.data.get() + pixels.width * pixels.height * channels);
    };
    for (int channels : {1, 2, 3, 4}) {
        SCOPED_TRACE(channels);
        const Source s = source(7, 5, channels);
        std::string written;
        stbi_write_png_to_func(append, &written, s.width, s.height, channels, s.samples.data(), s.width * channels);
        EXPECT_EQ(decoded(written, channels), s.samples);
        if (channels == 1 || channels == 3) {
            EXPECT_EQ(decoded(pnm(s), channels), s.samples);
        }
        if (channels >= 3) {
            written.clear();
            stbi_write_bmp_to_func(append, &written, s.width, s.height, channels, s.samples.data());
            EXPECT_EQ(decoded(written, channels), s.samples);
        }
    }
}

}  // namespace
