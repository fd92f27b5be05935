// The engine's image decoder, the one path by which the image features and
// the CLIP encoder read images: small images of every format it reads, made
// here, decode to their pixels; their truncations and random mutations
// either decode to an image of the size their header declares or are
// refused with the decoder's errors, and never read out of bounds (this
// program also runs under the sanitizers) nor a sample the decoder did not
// write (each is decoded on two heaps and two stacks filled differently).
// What an image costs is bounded by its header: a PNG's data may hold no
// more than its declared rows can need nor inflate past them, a JPEG's scans
// and the blocks they code are counted, a GIF is read up to its last pixel;
// data cut short or ending early is refused, and a request to stop ends a
// long decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "common/random.hpp"
#include "preprocess/image_decoder.hpp"
#include "preprocess/image_limits.hpp"
#include "stb_image_write.h"

namespace {

using Bytes = std::string;

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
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
        // 2 to 2^depth entries: indexes past them are black.
        std::string palette;
        const int entries = 2 + static_cast<int>(draw((1u << depth) - 1));
        for (int k = 0; k < 3 * entries; ++k) palette += static_cast<char>(draw(256));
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

// ---- JPEG made by hand: flat blocks, each coded with the one 1-bit code of
// tables that hold one: a DC difference of 0 and, in a baseline scan, the end
// of the block; in a progressive frame a DC scan and an AC scan of one bit
// per block. The scan data is zero bytes; every sample decodes to 128. ----

std::string segment(unsigned marker, const std::string& body) {
    return std::string{'\xFF', static_cast<char>(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
}

// Up to the first scan: the quantisation table, the frame of `components`
// components (ids 1, 2, ...; no subsampling), the two tables.
std::string jpeg_head(int width, int height, int components, bool progressive) {
    std::string frame = std::string{8} + be16(height) + be16(width) + static_cast<char>(components);
    for (int k = 1; k <= components; ++k) frame += std::string{static_cast<char>(k), 0x11, 0};
    const std::string one_code = std::string{1} + std::string(15, '\0') + std::string(1, '\0');
    return std::string("\xFF\xD8", 2) + segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
           segment(progressive ? 0xC2 : 0xC0, frame) + segment(0xC4, std::string(1, '\0') + one_code) +
           segment(0xC4, "\x10" + one_code);
}

// A scan of the components `ids` (their blocks interleaved), of the spectral
// band `first` to `last` and the approximation bits `approximation`, with
// `bytes` bytes of data.
std::string jpeg_scan(const std::string& ids, int first, int last, int approximation, std::size_t bytes) {
    std::string header = std::string{static_cast<char>(ids.size())};
    for (char id : ids) header += std::string{id, 0};
    header += std::string{static_cast<char>(first), static_cast<char>(last), static_cast<char>(approximation)};
    return segment(0xDA, header) + std::string(bytes, '\0');
}

const std::string kJpegEnd("\xFF\xD9", 2);

// The scans of a flat image of `blocks` blocks per component: a baseline
// scan of all components, or a progressive DC scan of all and an AC scan of
// each.
std::string flat_scans(std::size_t blocks, int components, bool progressive) {
    std::string ids;
    for (int k = 1; k <= components; ++k) ids += static_cast<char>(k);
    const std::size_t n = blocks * static_cast<std::size_t>(components);
    if (!progressive) return jpeg_scan(ids, 0, 63, 0, (2 * n + 7) / 8);
    std::string out = jpeg_scan(ids, 0, 0, 0, (n + 7) / 8);
    for (char id : ids) out += jpeg_scan(std::string(1, id), 1, 63, 0, (blocks + 7) / 8);
    return out;
}

std::string flat_jpeg(int width, int height, int components, bool progressive) {
    const std::size_t blocks = static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>((height + 7) / 8);
    return jpeg_head(width, height, components, progressive) + flat_scans(blocks, components, progressive) + kJpegEnd;
}

// JPEGs that the decoder does not read to their end, each with the reason it
// gives: it stopped at a marker segment it refuses after the frame, or a
// component's planes were never written, or a scan's data ran out before its
// last block. Each "decoded" to whatever memory its planes were given.
struct Crafted {
    std::string what;
    Bytes image;
    std::string reason;
};

std::vector<Crafted> crafted_jpegs() {
    std::vector<Crafted> out;
    const std::size_t blocks = 64;  // 64 x 64 pixels
    for (bool progressive : {false, true}) {
        const std::string kind = progressive ? "progressive: " : "baseline: ";
        const std::string head = jpeg_head(64, 64, 1, progressive);
        const std::string scans = flat_scans(blocks, 1, progressive);
        const struct {
            const char* what;
            std::string inserted;
            const char* reason;
        } segments[] = {
            {"an APP segment of length 1", std::string("\xFF\xE1\x00\x01", 4), "bad APP len"},
            {"a COM segment of length 0", std::string("\xFF\xFE\x00\x00", 4), "bad COM len"},
            {"a DQT segment of a table type past 1", segment(0xDB, "\x20" + std::string(64, '\x01')), "bad DQT type"},
            {"a DQT segment one byte longer than its table",
             segment(0xDB, std::string(1, '\0') + std::string(65, '\x01')), "bad table length"},
            {"a DHT segment of a table class past 1", segment(0xC4, "\x20" + std::string(17, '\0')),
             "bad DHT header"},
            {"a DRI segment of length 5", std::string("\xFF\xDD\x00\x05\x00\x01\x00", 7), "bad DRI len"},
        };
        for (const auto& c : segments) out.push_back({kind + c.what, head + c.inserted + scans + kJpegEnd, c.reason});
        // A restart marker in the first scan's data, no restart interval set,
        // then a stuffed zero: the rest of the scan was decoded from zero
        // bits, and the decoder stopped at the "marker" 0.
        std::string restarted = head + jpeg_scan("\x01", 0, progressive ? 0 : 63, 0, 2) +
                                std::string("\xFF\xD0\xFF\x00", 4) + std::string(20, '\0') +
                                (progressive ? jpeg_scan("\x01", 1, 63, 0, 8) : std::string()) + kJpegEnd;
        out.push_back({kind + "a restart marker in the scan data, no restart interval", restarted,
                       "scan data ends before its last block"});
        // A restart interval of one block whose marker never comes.
        out.push_back({kind + "a restart interval without its marker",
                       head + std::string("\xFF\xDD\x00\x04\x00\x01", 6) + scans + kJpegEnd,
                       "no restart marker"});
    }
    // Colour frames some of whose components no scan gives their samples.
    const std::string colour = jpeg_head(64, 64, 3, false);
    out.push_back({"baseline: a colour frame whose one scan codes its first component",
                   colour + jpeg_scan("\x01", 0, 63, 0, 16) + kJpegEnd, "JPEG with a component that no scan codes"});
    const std::string progressive = jpeg_head(64, 64, 3, true);
    out.push_back({"progressive: a colour frame without a DC scan of its third component",
                   progressive + jpeg_scan("\x01\x02", 0, 0, 0, 16) + jpeg_scan("\x03", 1, 63, 0, 8) + kJpegEnd,
                   "JPEG with a component that no scan gives its DC coefficients"});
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
        for (bool progressive : {false, true})
            for (int components : {1, 3}) out.push_back(flat_jpeg(w * 8, h * 8, components, progressive));
    }
    return out;
}

// Two bytes to fill a decode's blocks and stack with, different in every bit.
struct Fills {
    int first, second;
};

// Fills the stack below its caller's frame with `byte`, deeper than a
// decode's frames reach: the decode called next finds its locals there.
[[gnu::noinline]] void fill_stack(int byte) {
    unsigned char area[128 * 1024];
    std::memset(area, byte, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// Decodes `bytes` on blocks and a stack filled with `fill`.
ko::images::Pixels decode_on(const Bytes& bytes, const ko::images::Header& header, int channels, int fill) {
    struct Filling {
        explicit Filling(int byte) { ko::images::testing::fill_new_blocks(byte); }
        ~Filling() { ko::images::testing::fill_new_blocks(-1); }
    } filling(fill);
    fill_stack(fill);
    return ko::images::decode(bytes, header, channels);
}

// One case through the decoder, as the image features and the CLIP encoder
// call it: an image of the size its header declares, or a documented
// refusal. Images declaring more than 2^16 pixels are only inspected, to keep
// the run short.
// Each decoded case is decoded twice, on blocks and a stack filled with two
// bytes that differ in every bit: the same pixels both times, or a refusal
// both times. Returns whether it was decoded on the two heaps and stacks.
bool exercise(const Bytes& bytes, int channels, Fills fills) {
    ko::images::Header header;
    try {
        header = ko::images::inspect_record({&bytes, 1}, channels, "test").front();
    } catch (const ko::images::undecodable&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    if (header.width * header.height > (1 << 16)) return false;
    const auto decoded = [&](int fill) -> std::string {
        try {
            const auto pixels = decode_on(bytes, header, channels, fill);
            EXPECT_EQ(pixels.width, header.width);
            EXPECT_EQ(pixels.height, header.height);
            EXPECT_EQ(pixels.channels, channels);
            // Every sample was written: reading them all is defined (the
            // sanitizers see any read past the end).
            return std::string(reinterpret_cast<const char*>(pixels.data.get()),
                               static_cast<std::size_t>(pixels.width * pixels.height * channels));
        } catch (const ko::images::undecodable& e) {
            return std::string("refused: ") + e.what();
        }
    };
    const std::string first = decoded(fills.first);
    const std::string second = decoded(fills.second);
    if (first != second) {
        std::string hex;
        for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        ADD_FAILURE() << "a decode that read memory it never wrote: fills " << fills.first << " and " << fills.second
                      << ", " << (first.rfind("refused", 0) == 0 ? first : "decoded") << " / "
                      << (second.rfind("refused", 0) == 0 ? second : "decoded") << ", " << channels
                      << " channels, of the bytes " << hex;
    }
    return true;
}

// The mutations per image of the fuzz case: 48 times KOLVANE_IMAGE_FUZZ_ROUNDS
// (1 when unset), for a longer run by hand.
int mutation_rounds() {
    const char* rounds = std::getenv("KOLVANE_IMAGE_FUZZ_ROUNDS");
    const int n = rounds == nullptr ? 1 : std::atoi(rounds);
    return 48 * std::max(1, n);
}

TEST(ImageDecoder, TruncatedAndMutatedImagesOfEveryFormatDecodeOrAreRefused) {
    std::vector<Bytes> images = seeds();
    for (const Crafted& c : crafted_jpegs()) images.push_back(c.image);
    std::srand(20260101);
    std::size_t cases = 0, on_two_heaps = 0;  // and two stacks
    const int rounds = mutation_rounds();
    for (const Bytes& image : images) {
        SCOPED_TRACE(cases);
        const auto fills = [] {
            const int fill = static_cast<int>(draw(256));
            return Fills{fill, fill ^ 0xFF};
        };
        // The image itself, then cut short at every few bytes.
        const std::size_t step = std::max<std::size_t>(1, image.size() / 24);
        for (std::size_t size = image.size();; size -= std::min(size, step)) {
            on_two_heaps += exercise(image.substr(0, size), 1 + static_cast<int>(cases % 4), fills());
            ++cases;
            if (size == 0) break;
        }
        // Then mutated: a few bytes set, bit-flipped, nudged or moved.
        for (int m = 0; m < rounds; ++m) {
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
            on_two_heaps += exercise(mutated, 1 + static_cast<int>(cases % 4), fills());
            ++cases;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("%zu cases, %zu decoded on two heaps and two stacks\n", cases, on_two_heaps);
    EXPECT_GT(cases, 6000u);
    EXPECT_GT(on_two_heaps, 1000u);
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
// MB) and decoded. (Its data is within what its rows can need: more is
// refused before inflating.) The declared rows decode, interlaced or not (an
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
        {"1 x 1, 60 KB", grey_png(1, 1, false, std::string(60 << 10, '\0')),
         "PNG data that inflates past the 2 bytes its header declares"},
        {"1 x 1, one byte more", grey_png(1, 1, false, grey_rows(1, 1) + '\0'),
         "PNG data that inflates past the 2 bytes its header declares"},
        {"64 x 64, twice its rows", grey_png(64, 64, false, grey_rows(64, 128)),
         "PNG data that inflates past the 4160 bytes its header declares"},
        {"9 x 7 interlaced, its passes", grey_png(9, 7, true, interlaced_rows), "decoded"},
        {"9 x 7 interlaced, 60 KB", grey_png(9, 7, true, std::string(60 << 10, '\0')),
         "PNG data that inflates past the 77 bytes its header declares"},
        // The decoder's buffer for an interlaced image starts at its rows
        // without the passes' (63 + 7 bytes), and doubles: data past the
        // passes is taken (and ignored) up to the first size under twice
        // them, 140 bytes; one stored block of 64 KB took it whole.
        {"9 x 7 interlaced, 140 bytes", grey_png(9, 7, true, std::string(140, '\0')), "decoded"},
        {"9 x 7 interlaced, 141 bytes", grey_png(9, 7, true, std::string(141, '\0')),
         "PNG data that inflates past the 77 bytes its header declares"},
        {"9 x 7 interlaced, 64 KB", grey_png(9, 7, true, std::string(65535, '\0')),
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

// The outcome of decoding `bytes` as the image features do: "decoded", or
// the refusal's text.
std::string outcome(const Bytes& bytes, int channels = 1) {
    try {
        ko::images::decode(bytes, ko::images::inspect_record({&bytes, 1}, channels, "test").front(), channels);
        return "decoded";
    } catch (const ko::images::undecodable& e) {
        return e.what();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// A JPEG the decoder stopped reading early was handed back as a success, with
// the planes it had not written yet: the pixels were whatever the heap held
// (one record's image became the previous record's). Each is refused, with
// the decoder's reason; the same files whole decode.
TEST(ImageDecoder, AJpegTheDecoderDoesNotReadToItsEndIsRefused) {
    for (const Crafted& c : crafted_jpegs()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.image), c.reason);
        EXPECT_EQ(outcome(c.image, 4), c.reason);
    }
    for (bool progressive : {false, true})
        for (int components : {1, 3}) {
            const Bytes whole = flat_jpeg(64, 64, components, progressive);
            const auto pixels = decode_on(whole, ko::images::inspect(whole, "test"), 3, 0x5A);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels.data.get()), 64 * 64 * 3),
                      std::string(64 * 64 * 3, '\x80'));
        }
}

// A GIF whose codes end before its pixels do, and a JPEG whose scan data runs
// out (its end marker comes) before its last block, decoded with the missing
// pixels filled in: both are refused.
TEST(ImageDecoder, DataEndingEarlyButProperlyEndedIsRefused) {
    // 35 bytes declaring `w` x `h`: a clear code, one pixel, the end code.
    const auto one_pixel_gif = [](unsigned w, unsigned h) {
        std::string out = "GIF89a" + le16(w) + le16(h) + std::string("\x80\0\0", 3) + std::string(6, '\xFF');
        out += std::string(",") + le16(0) + le16(0) + le16(w) + le16(h) + std::string("\0\x02", 2);
        // 3-bit codes, first bits first: 4 (clear), 0, 5 (end).
        return out + std::string("\x02\x44\x01\0;", 5);
    };
    EXPECT_EQ(one_pixel_gif(8, 8).size(), 35u);
    EXPECT_EQ(outcome(one_pixel_gif(1, 1)), "decoded");
    for (const auto& [w, h] : std::vector<std::pair<unsigned, unsigned>>{{8, 8}, {2, 1}, {4096, 2048}}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(outcome(one_pixel_gif(w, h), 1), "raster ends before its pixels do");
    }
    // Whole, then with its scan data cut to 10 % to 90 % and the end marker after it.
    std::srand(9);
    for (const Bytes& image : {jpeg(source(64, 64, 3), 90, false), jpeg(source(48, 32, 1), 75, false),
                               flat_jpeg(64, 64, 3, false)}) {
        EXPECT_EQ(outcome(image), "decoded");
        const std::size_t data = image.find("\xFF\xDA") + 2 + 12;
        const std::size_t end = image.rfind("\xFF\xD9");
        ASSERT_LT(data, end);
        for (int tenth = 1; tenth < 10; ++tenth) {
            SCOPED_TRACE(tenth);
            EXPECT_EQ(outcome(image.substr(0, data + (end - data) * tenth / 10) + kJpegEnd),
                      "scan data ends before its last block");
        }
    }
}

// Counts the looks for a request to stop, and stops at the `stop_at`th.
int looks = 0;
int stop_at = 0;
void look() {
    ++looks;
    if (stop_at > 0 && looks >= stop_at) throw ko::interrupted{};
}

struct LookingForStops {
    explicit LookingForStops(int at) {
        looks = 0;
        stop_at = at;
        ko::set_interrupt_check(&look);
    }
    ~LookingForStops() { ko::set_interrupt_check(nullptr); }
};

// A GIF's codes packed first bits first: `codes` of `bits` bits, in sub-blocks.
std::string gif_data(const std::vector<std::pair<unsigned, int>>& codes) {
    std::string bytes;
    uint64_t pending = 0;
    int count = 0;
    for (const auto& [code, bits] : codes) {
        pending |= static_cast<uint64_t>(code) << count;
        for (count += bits; count >= 8; count -= 8, pending >>= 8) bytes += static_cast<char>(pending & 0xFF);
    }
    if (count > 0) bytes += static_cast<char>(pending & 0xFF);
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 255) {
        const std::string block = bytes.substr(at, 255);
        out += static_cast<char>(block.size()) + block;
    }
    return out + std::string(1, '\0');
}

// A 1 x 1 grey GIF of 2-bit codes (3 bits each), whose data is `codes`.
std::string tiny_gif(const std::vector<std::pair<unsigned, int>>& codes) {
    return "GIF89a" + le16(1) + le16(1) + std::string("\x80\0\0", 3) + std::string("\x10\x20\x30\x40\x50\x60", 6) +
           "," + le16(0) + le16(0) + le16(1) + le16(1) + std::string("\0\x02", 2) + gif_data(codes) + ";";
}

// A grey GIF of `width` x `height` whose codes build the longest chains the
// decoder's table holds and then emit the longest one again and again (after
// a clear code, the same), up to its pixels: some 4,000 pixels per code.
std::string chain_gif(unsigned width, unsigned height) {
    const unsigned clear = 4, end = 5;
    std::vector<std::pair<unsigned, int>> codes;
    std::vector<int64_t> length(8192, 0);
    int64_t pixels = 0;
    const int64_t wanted = int64_t{width} * height;
    int bits = 3;
    while (pixels < wanted) {
        // A clear code (of the size codes have now), then the decoder's
        // table: 6 entries, codes of 3 bits.
        codes.push_back({clear, bits});
        unsigned avail = clear + 2;
        bits = 3;
        int64_t old = -1;
        while (pixels < wanted) {
            unsigned code = 0;
            if (old < 0) {
                length[0] = 1;
            } else {
                if (avail >= 8192) break;
                code = avail <= 4095 ? avail : 4095;
                length[avail] = length[old] + 1;
                ++avail;
            }
            codes.push_back({code, bits});
            pixels += length[code];
            old = code;
            if ((avail & ((1u << bits) - 1)) == 0 && avail <= 0x0FFF) ++bits;
        }
    }
    codes.push_back({end, bits});
    return "GIF89a" + le16(width) + le16(height) + std::string("\x81\0\0", 3) + std::string(12, '\x40') + "," +
           le16(0) + le16(0) + le16(width) + le16(height) + std::string("\0\x02", 2) + gif_data(codes) + ";";
}

// A request to stop ends a decode between two of its steps (a JPEG's scans,
// a GIF's codes), looked for once it has done 2^20 units of work (a scan of
// a megapixel, 2^20 codes or pixels written), with nothing left held (the sanitizers' leak
// check); a JPEG of 100 scans and a GIF of millions of codes decoded to their
// end whatever came.
TEST(ImageDecoder, ARequestToStopEndsADecodeBetweenItsSteps) {
    // 1024 x 1024 flat grey pixels: a DC scan, then 49 AC scans.
    Bytes many = jpeg_head(1024, 1024, 1, true) + jpeg_scan("\x01", 0, 0, 0, 2048);
    for (int k = 1; k < 50; ++k) many += jpeg_scan("\x01", 1, 63, 0, 2048);
    many += kJpegEnd;
    // Clear codes, then the pixel and the end code.
    std::vector<std::pair<unsigned, int>> codes(3 << 20, {4, 3});
    codes.push_back({1, 3});
    codes.push_back({5, 3});
    const Bytes long_gif = tiny_gif(codes);
    // 2048 x 1100 pixels, written some 4,000 at a time.
    const Bytes chains = chain_gif(2048, 1100);
    for (const auto& [what, image, steps] : std::vector<std::tuple<const char*, Bytes, int>>{
             {"JPEG", many, 50}, {"GIF of clear codes", long_gif, 3}, {"GIF of long chains", chains, 2}}) {
        SCOPED_TRACE(what);
        const auto header = ko::images::inspect(image, "test");
        {
            const LookingForStops stopping(2);
            EXPECT_THROW(ko::images::decode(image, header, 3), ko::interrupted);
            EXPECT_EQ(looks, 2);
        }
        const LookingForStops counting(0);
        EXPECT_EQ(ko::images::decode(image, header, 3).width, header.width);
        EXPECT_EQ(looks, steps);
    }
}

// A small image's decode does not look for a request to stop.
TEST(ImageDecoder, ASmallImageDecodesWithoutLookingForAStop) {
    const LookingForStops counting(0);
    for (const Bytes& image : seeds())
        if (image.find("\xFF\xC2") == std::string::npos) ko::images::decode(image, ko::images::inspect(image, "test"), 4);
    EXPECT_EQ(looks, 0);
}

// A BMP pixel whose palette index is past the entries the file holds read
// whatever the stack held (seen on two differently filled stacks under the
// sanitizers): it is black.
TEST(ImageDecoder, ABmpIndexPastItsPaletteIsBlack) {
    const std::string palette = std::string("\x10\x20\x30\0\x40\x50\x60\0", 8);
    const Bytes image = "BM" + le32(66) + le32(0) + le32(62) + le32(40) + le32(4) + le32(1) + le16(1) + le16(8) +
                        le32(0) + le32(4) + le32(2835) + le32(2835) + le32(2) + le32(0) + palette +
                        std::string("\x00\x01\x02\xFF", 4);
    const auto pixels = ko::images::decode(image, ko::images::inspect(image, "test"), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels.data.get()), 12),
              std::string("\x30\x20\x10\x60\x50\x40", 6) + std::string(6, '\0'));
}

// A GIF is read up to its last pixel: a 1 x 1 image whose data went on with
// codes walking chains of thousands of entries was decoded for seconds. What
// follows the last pixel is not read, be it codes the decoder would refuse.
TEST(ImageDecoder, AGifIsReadUpToItsLastPixel) {
    // The pixel (code 1), then code 7, past the table (6 entries).
    const Bytes image = tiny_gif({{4, 3}, {1, 3}, {7, 3}, {5, 3}});
    const auto pixels = ko::images::decode(image, ko::images::inspect(image, "test"), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels.data.get()), 3), "\x40\x50\x60");
}

// The blocks a JPEG's scans code are counted before it is decoded: 100 scans
// of 4096 x 8192 grey pixels took 5 to 7 times the decode of the same image
// with its 6 scans. Up to the bound it is taken.
TEST(ImageDecoder, AJpegWhoseScansCodeTooManyBlocksIsRefusedBeforeDecoding) {
    const int64_t blocks = 512 * 1024;  // of one scan over 4096 x 8192 grey pixels
    const auto scans = [&](int64_t n) {
        Bytes out = jpeg_head(4096, 8192, 1, true) + jpeg_scan("\x01", 0, 0, 0, 4);
        for (int64_t k = 1; k < n; ++k) out += jpeg_scan("\x01", 1, 63, 0, 4);
        return out + kJpegEnd;
    };
    const int64_t most = ko::images::kMaxJpegScanBlocks / blocks;
    EXPECT_EQ(ko::images::inspect(scans(most), "test").scan_blocks, most * blocks);
    try {
        ko::images::inspect(scans(most + 1), "test");
        FAIL() << "taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "test: a JPEG of " + std::to_string(most + 1) +
                                             " scans over 4096 x 8192 pixels codes " +
                                             std::to_string((most + 1) * blocks) + " blocks, more than the " +
                                             std::to_string(ko::images::kMaxJpegScanBlocks) +
                                             " a JPEG may code (each scan passes over the blocks of its components)");
    }
}

// A palette PNG whose pixels index past its palette's entries read the
// palette an earlier decode left on the stack (one record's colours in the
// next): those pixels are opaque black, whatever came before.
TEST(ImageDecoder, APngIndexPastItsPaletteIsBlackWhateverCameBefore) {
    const auto palette_png = [](int width, const std::string& palette, const std::string& raw) {
        std::string header = be32(width) + be32(1);
        header += {8, 3, 0, 0, 0};
        return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("PLTE", palette) +
               chunk("IDAT", zlib_stored(raw)) + chunk("IEND", "");
    };
    // One row of indexes 0 to 255 over a palette of one entry.
    std::string indexes(1, '\0');
    for (int k = 0; k < 256; ++k) indexes += static_cast<char>(k);
    const Bytes one_entry = palette_png(256, "\x11\x22\x33", indexes);
    std::string expected = "\x11\x22\x33\xFF";
    for (int k = 1; k < 256; ++k) expected += std::string("\0\0\0\xFF", 4);
    for (char first : {'\x5A', '\xA5'}) {
        SCOPED_TRACE(static_cast<int>(first));
        // A record of 256 palette entries, all of one colour, decoded first.
        const Bytes before = palette_png(1, std::string(768, first), std::string(2, '\0'));
        EXPECT_EQ(ko::images::decode(before, ko::images::inspect(before, "test"), 4).width, 1);
        const auto pixels = ko::images::decode(one_entry, ko::images::inspect(one_entry, "test"), 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels.data.get()), 256 * 4), expected);
    }
}

// A progressive JPEG whose AC refinement scan comes before its first DC scan
// read coefficients nothing had written: learned or refused by what the heap
// held. Its coefficients start from zero: one answer on any heap.
TEST(ImageDecoder, AJpegRefinedBeforeItsFirstScanGetsOneAnswerOnAnyHeap) {
    const std::size_t blocks = 64;  // 64 x 64 pixels
    const Bytes image = jpeg_head(64, 64, 1, true) + jpeg_scan("\x01", 1, 63, 0x10, blocks / 8) +
                        jpeg_scan("\x01", 0, 0, 0, blocks / 8) + kJpegEnd;
    const auto header = ko::images::inspect(image, "test");
    const auto outcome_on = [&](int fill) -> std::string {
        try {
            const auto pixels = decode_on(image, header, 1, fill);
            return std::string(reinterpret_cast<const char*>(pixels.data.get()), 64 * 64);
        } catch (const ko::images::undecodable& e) {
            return e.what();
        }
    };
    EXPECT_EQ(outcome_on(0x00), std::string(64 * 64, '\x80'));
    EXPECT_EQ(outcome_on(0x5A), outcome_on(0x00));
    EXPECT_EQ(outcome_on(0xFF), outcome_on(0x00));
}

// A zlib stream of `blocks` empty blocks (`kind`: 0 stored, 1 fixed), then
// one stored block of `raw`, padded with zeros after its checksum up to
// `size` bytes when that is larger.
std::string zlib_after_empty_blocks(std::size_t blocks, int kind, const std::string& raw, std::size_t size = 0) {
    std::string out = "\x78\x01";
    if (kind == 0) {
        for (std::size_t k = 0; k < blocks; ++k) out += std::string("\0\0\0\xFF\xFF", 5);
    } else {
        // Each 10 bits: not final, fixed, the end code (7 zero bits).
        std::string bits;
        for (std::size_t k = 0; k < blocks; ++k) bits += std::string("0100000000");
        bits += "000";  // the stored block's header, not final: it is followed by the final one
        bits.resize((bits.size() + 7) / 8 * 8, '0');
        for (std::size_t at = 0; at < bits.size(); at += 8) {
            unsigned byte = 0;
            for (int b = 0; b < 8; ++b) byte |= static_cast<unsigned>(bits[at + b] - '0') << b;
            out += static_cast<char>(byte);
        }
        out += std::string("\0\0\xFF\xFF", 4);  // the empty stored block's length
    }
    const std::string stored = zlib_stored(raw);
    out += stored.substr(2);
    if (out.size() < size) out += std::string(size - out.size(), '\0');
    return out;
}

// A PNG's compressed data may hold what its declared rows can need and no
// more, in bytes and in deflate blocks: a 1 x 1 grey PNG whose data went on
// with empty blocks was inflated for 2 us per byte (8 MB: 17 s). Beyond the
// bytes it is refused before any is inflated, beyond the blocks as they
// come; up to both, it decodes.
TEST(ImageDecoder, APngOfMoreDataThanItsRowsCanNeedIsRefused) {
    const std::string row(2, '\0');  // 1 x 1 grey: the filter byte and the sample
    const int64_t bound = ko::images::png_data_bound(2);
    EXPECT_EQ(bound, 2 + 65536);
    const auto grey = [&](const std::string& data) {
        std::string header = be32(1) + be32(1);
        header += {8, 0, 0, 0, 0};
        return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
               chunk("IEND", "");
    };
    EXPECT_EQ(ko::images::png_block_bound(2), 64);
    EXPECT_EQ(outcome(grey(zlib_after_empty_blocks(63, 0, row, bound))), "decoded");
    EXPECT_EQ(outcome(grey(zlib_after_empty_blocks(62, 1, row))), "decoded");
    for (int kind : {0, 1})
        EXPECT_EQ(outcome(grey(zlib_after_empty_blocks(64 - kind, kind, row))),
                  "PNG data of more deflate blocks than the 64 its 2 bytes of rows can need");
    EXPECT_EQ(outcome(grey(zlib_after_empty_blocks(10, 0, row, bound + 1))),
              "PNG of 65539 bytes of compressed data, more than the 65538 its 2 bytes of rows can need");
    EXPECT_EQ(outcome(grey(zlib_after_empty_blocks(1 << 20, 1, row))).substr(0, 7), "PNG of ");
    // The data may come in several chunks: they count together.
    const std::string data = zlib_after_empty_blocks(10, 0, row, bound + 1);
    std::string header = be32(1) + be32(1);
    header += {8, 0, 0, 0, 0};
    const Bytes split = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                        chunk("IDAT", data.substr(0, 40000)) + chunk("IDAT", data.substr(40000)) + chunk("IEND", "");
    EXPECT_EQ(outcome(split), "PNG of 65539 bytes of compressed data, more than the 65538 its 2 bytes of rows can need");
}

// Each deflate block of a PNG is a step where a request to stop may end its
// decode: the decoder looks once 1024 blocks have passed since it last looked.
TEST(ImageDecoder, ARequestToStopEndsAPngDecodeBetweenItsBlocks) {
    // 512 x 512 grey: 262,656 bytes of rows, in 5 stored blocks; 4,168 blocks at most.
    const std::string header = be32(512) + be32(512) + std::string{8, 0, 0, 0, 0};
    const std::string rows = grey_rows(512, 512);
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        // 3 x 1024 blocks: the empty ones, for the fixed ones the empty
        // stored block after them, and the rows'.
        const Bytes image = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                            chunk("IDAT", zlib_after_empty_blocks(3 * 1024 - 5 - kind, kind, rows)) +
                            chunk("IEND", "");
        const auto inspected = ko::images::inspect(image, "test");
        {
            const LookingForStops stopping(2);
            EXPECT_THROW(ko::images::decode(image, inspected, 1), ko::interrupted);
            EXPECT_EQ(looks, 2);
        }
        const LookingForStops counting(0);
        EXPECT_EQ(ko::images::decode(image, inspected, 1).width, 512);
        EXPECT_EQ(looks, 3);
    }
}

}  // namespace
