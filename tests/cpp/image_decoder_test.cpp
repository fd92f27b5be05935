// The engine's image decoder, the one path by which the image features and
// the CLIP encoder read images: small images of every format it reads, made
// here, decode to their pixels; their truncations and random mutations
// either decode to an image of the size their header declares or are
// refused with the decoder's errors, and never read out of bounds (this
// program also runs under the sanitizers). What an image costs is bounded by
// its header: a PNG's data may not inflate past its declared rows, and a
// JPEG's scans are counted; data cut short is refused.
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
#include "preprocess/image_limits.hpp"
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

std::string png_file(const std::string& header, const std::string& raw) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib_stored(raw)) +
           chunk("IEND", "");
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

// Every image made here is whole and valid, but for the baseline JPEG data
// under the progressive marker: each decodes, so the checks before decoding
// refuse none of them.
TEST(ImageDecoder, EveryValidImageOfEveryFormatDecodes) {
    for (const Bytes& image : seeds()) {
        if (image.find("\xFF\xC2") != std::string::npos) continue;
        const auto header = ko::images::inspect(image, "test");
        const auto pixels = ko::images::decode(image, header, 4);
        EXPECT_EQ(pixels.width, header.width);
    }
}

// A grey PNG of 8 bits whose header declares `width` x `height` pixels and
// whose data inflates to `raw`.
std::string grey_png(uint32_t width, uint32_t height, bool interlaced, const std::string& raw) {
    std::string header = be32(width) + be32(height);
    header += {8, 0, 0, 0, static_cast<char>(interlaced)};
    return png_file(header, raw);
}

// The rows a grey PNG of 8 bits holds, each with its filter byte.
std::string grey_rows(int64_t width, int64_t height) {
    return std::string(static_cast<std::size_t>(height * (1 + width)), '\0');
}

// A PNG's data inflates to what its header declares, no further: a 1 x 1
// PNG whose data inflates to 4 MB was inflated whole (1 GB from a file of 1
// MB) and decoded. The declared rows decode, interlaced or not (an
// interlaced image's passes hold more rows).
TEST(ImageDecoder, APngInflatingPastItsDeclaredRowsIsRefused) {
    const auto outcome = [](const Bytes& bytes) -> std::string {
        try {
            const auto header = ko::images::inspect(bytes, "test");
            ko::images::decode(bytes, header, 1);
            return "decoded";
        } catch (const ko::images::undecodable& e) {
            return e.what();
        }
    };
    // 9 x 7 interlaced: the seven passes hold 3 + 2 + 4 + 6 + 12 + 20 + 30 bytes.
    const std::string interlaced_rows(77, '\0');
    const struct {
        const char* what;
        Bytes image;
        std::string expected;
    } cases[] = {
        {"1 x 1, its row", grey_png(1, 1, false, grey_rows(1, 1)), "decoded"},
        {"1 x 1, 4 MB", grey_png(1, 1, false, std::string(4 << 20, '\0')),
         "PNG data that inflates past the 2 bytes its header declares"},
        {"1 x 1, one byte more", grey_png(1, 1, false, grey_rows(1, 1) + '\0'),
         "PNG data that inflates past the 2 bytes its header declares"},
        {"64 x 64, twice its rows", grey_png(64, 64, false, grey_rows(64, 128)),
         "PNG data that inflates past the 4160 bytes its header declares"},
        {"9 x 7 interlaced, its passes", grey_png(9, 7, true, interlaced_rows), "decoded"},
        {"9 x 7 interlaced, 1 MB", grey_png(9, 7, true, std::string(1 << 20, '\0')),
         "PNG data that inflates past the 77 bytes its header declares"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.image), c.expected);
    }
}

// The scans of a JPEG are counted before it is decoded: each passes over the
// whole image, and a file of 4096 x 8192 pixels whose last scan was repeated
// 1,000 times decoded for half a minute. Up to the limit they decode to the
// same pixels.
TEST(ImageDecoder, AJpegOfTooManyScansIsRefusedBeforeDecoding) {
    std::srand(11);
    const Bytes one = jpeg(source(16, 16, 3), 90, false);
    const auto scan = one.find("\xFF\xDA");
    const auto end = one.rfind("\xFF\xD9");
    ASSERT_NE(scan, std::string::npos);
    const auto scans = [&](int64_t n) {
        Bytes out = one.substr(0, end);
        for (int64_t k = 1; k < n; ++k) out += one.substr(scan, end - scan);
        return out + one.substr(end);
    };
    const auto pixels = [](const Bytes& bytes) {
        const auto decoded = ko::images::decode(bytes, ko::images::inspect(bytes, "test"), 3);
        return std::vector<unsigned char>(decoded.data.get(), decoded.data.get() + 16 * 16 * 3);
    };
    EXPECT_EQ(pixels(scans(ko::images::kMaxJpegScans)), pixels(one));
    try {
        ko::images::inspect(scans(ko::images::kMaxJpegScans + 1), "test");
        FAIL() << "decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "test: a JPEG of 101 scans has more than the 100 scans a JPEG may have (each scan "
                               "passes over the whole image)");
    }
}

// Data that ends before the image its header declares is refused in every
// format, before decoding, with the reason (a BMP read zeros past its end,
// a JPEG or a GIF stopped where its data did, each decoded to a partly black
// image); so is a GIF without an image, which had no reason.
TEST(ImageDecoder, DataEndingBeforeItsImageIsRefusedWithItsReason) {
    const auto refusal = [](const Bytes& bytes) -> std::string {
        try {
            ko::images::decode(bytes, ko::images::inspect_record({&bytes, 1}, 4, "test").front(), 4);
            return "decoded";
        } catch (const ko::images::undecodable& e) {
            return e.what();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    for (const Bytes& image : seeds()) {
        SCOPED_TRACE(image.substr(0, 3));
        for (std::size_t size = image.size() / 4; size < image.size() * 3 / 4; size += 1 + image.size() / 16) {
            SCOPED_TRACE(size);
            const std::string reason = refusal(image.substr(0, size));
            EXPECT_NE(reason, "decoded");
            EXPECT_FALSE(reason.empty());
        }
    }
    std::srand(5);
    const Bytes bmp_image = bmp(64, 64, 24, 40, false);
    EXPECT_EQ(refusal(bmp_image.substr(0, 64)), "BMP data ends at byte 64, before its pixels do (at byte 12342, cut short)");
    const Bytes gif_image = gif(source(9, 7, 1), false, false);
    EXPECT_EQ(refusal(gif_image.substr(0, gif_image.size() - 6)), "GIF data ends before its first image does (cut short)");
    EXPECT_EQ(refusal(gif_image.substr(0, gif_image.find(',')) + ";"), "GIF without an image (its trailer comes first)");
    const Bytes jpeg_image = jpeg(source(16, 16, 3), 90, true);
    EXPECT_EQ(refusal(jpeg_image.substr(0, jpeg_image.size() - 2)),
              "JPEG data ends before its end-of-image marker (cut short)");
    const Bytes png_image = png(9, 7, 2, 8, false);
    EXPECT_EQ(refusal(png_image.substr(0, png_image.size() - 12)), "PNG data ends before its IEND chunk (cut short)");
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
