#include "preprocess/image_decoder.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "common/interrupt.hpp"

// The decoder's own copy of stb_image (2.30, the release that llama.cpp
// carries, which scripts/fetch_stb_image.sh puts in the dependency cache),
// with the changes of stb_image_changes.cmake: static functions private to
// this file, compiled for the formats read here alone (the others' code is
// left out).
//
// On some inputs (a PNG whose first data chunk is empty) it copies 0 bytes to
// a null pointer, which memcpy does not allow: its copies go through
// copy_bytes, which copies nothing then.
//
// Its blocks come from decoder_malloc and grow through grow_buffer, which
// holds a PNG's inflated data to the size its header declares (see
// InflateBound). A decode keeps the list of its live blocks, so that one
// abandoned midway (a request to stop, at a step) frees them all.
namespace {

void* copy_bytes(void* to, const void* from, std::size_t n) { return n == 0 ? to : std::memcpy(to, from, n); }

// What the PNG being decoded on this thread may inflate to. The decoder
// gathers the compressed data into one buffer, grown from none, then inflates
// it into another, first of the size the header declares (a little less for
// an interlaced image, whose passes hold more), which it doubles while the
// data goes on (at once as many times as one block of stored data needs).
// Only these two buffers ever grow, so any other growing buffer is the
// inflated one: it may not grow once it holds the declared bytes, nor to
// twice them or more (which data within them never needs), so a stream that
// goes on past them is refused.
struct InflateBound {
    std::size_t bytes = SIZE_MAX;
    void* compressed = nullptr;
    bool exceeded = false;
    // The deflate blocks it may hold (ko::images::png_block_bound), and
    // whether its data went past them.
    int64_t blocks = INT64_MAX;
    bool too_many_blocks = false;
};
thread_local InflateBound inflate_bound;

// The live blocks of the decode on this thread (none outside a decode), and
// the byte new blocks are filled with (-1: left as they come). A decode holds
// a dozen blocks at most (a JPEG's planes, coefficients and rows, four
// components' worth); one past the list's room would be left to its decode
// to free.
struct DecodeBlocks {
    bool decoding = false;
    std::size_t count = 0;
    std::array<void*, 64> live{};
};
thread_local DecodeBlocks decode_blocks;
thread_local int new_block_fill = -1;

void note_block(void* block) {
    DecodeBlocks& blocks = decode_blocks;
    if (blocks.decoding && block != nullptr && blocks.count < blocks.live.size()) blocks.live[blocks.count++] = block;
}

void forget_block(void* block) {
    DecodeBlocks& blocks = decode_blocks;
    if (!blocks.decoding || block == nullptr) return;
    for (std::size_t k = blocks.count; k-- > 0;) {
        if (blocks.live[k] == block) {
            blocks.live[k] = blocks.live[--blocks.count];
            return;
        }
    }
}

void* decoder_malloc(std::size_t size) {
    void* block = std::malloc(size);
    if (block != nullptr && new_block_fill >= 0) std::memset(block, new_block_fill, size);
    note_block(block);
    return block;
}

// A block of zeros (a GIF's image and background, a progressive JPEG's
// coefficients): calloc's fresh pages are not touched until written.
void* kolvane_zeroed(std::size_t size) {
    void* block = std::calloc(size, 1);
    note_block(block);
    return block;
}

void decoder_free(void* block) {
    forget_block(block);
    std::free(block);
}

void* grow_buffer(void* buffer, std::size_t old_size, std::size_t size) {
    InflateBound& bound = inflate_bound;
    const bool inflated = buffer != nullptr && buffer != bound.compressed;
    if (inflated && (old_size >= bound.bytes || size / 2 >= bound.bytes)) {
        bound.exceeded = true;
        return nullptr;
    }
    // The old block leaves the list before realloc: its address is not
    // looked at once realloc may have freed it.
    const std::size_t kept = buffer == nullptr ? 0 : old_size;
    forget_block(buffer);
    void* grown = std::realloc(buffer, size);
    if (grown == nullptr) {
        note_block(buffer);  // not freed: still the decode's
        return nullptr;
    }
    if (new_block_fill >= 0 && size > old_size)
        std::memset(static_cast<unsigned char*>(grown) + kept, new_block_fill, size - kept);
    note_block(grown);
    if (!inflated) bound.compressed = grown;
    return grown;
}

// A step of a decode where a request to stop may end it (ko::interrupted
// leaves the decoder there; the decode's blocks are freed as it leaves),
// after `work` more units of work (a pixel of a JPEG scan, a GIF code). It
// looks once the decode has done 2^20 units since it last looked (some
// milliseconds): a small image's decode never does.
using ko::images::kWorkBetweenLooks;
thread_local int64_t work_since_look = 0;
void kolvane_decode_step(int64_t work) {
    work_since_look += work;
    if (work_since_look < kWorkBetweenLooks) return;
    work_since_look = 0;
    ko::interruption_point();
}

// PNG: a deflate block begins: false past the blocks its rows can need;
// else a step of 1024 units of work (a look at most every 1024 blocks; a
// block costs up to a microsecond or two: its tables).
bool kolvane_deflate_block() {
    InflateBound& bound = inflate_bound;
    if (--bound.blocks < 0) {
        bound.too_many_blocks = true;
        return false;
    }
    kolvane_decode_step(1024);
    return true;
}

// PNG: every palette entry opaque black before the file's entries are read
// into it (an index past them gets black, as a BMP's does).
void kolvane_black_palette(unsigned char* palette) {
    for (int k = 0; k < 1024; ++k) palette[k] = k % 4 == 3 ? 255 : 0;
}

// JPEG: the zero bytes the decoder feeds itself past its scan's data (the
// next marker came) since the current restart interval began, and whether an
// interval of the current scan used any of them: it holds code_bits bits
// unused when an interval ends, the last ones fed.
thread_local int64_t jpeg_padding = 0;
thread_local bool jpeg_ran_out = false;

unsigned kolvane_jpeg_padding() {
    ++jpeg_padding;
    return 0;
}

void kolvane_jpeg_interval_end(int code_bits) {
    if (jpeg_padding * 8 > code_bits) jpeg_ran_out = true;
    jpeg_padding = 0;
}

// At the end of a scan: whether it was read from its own data to its last block.
bool kolvane_jpeg_scan_whole(int code_bits) {
    kolvane_jpeg_interval_end(code_bits);
    const bool whole = !jpeg_ran_out;
    jpeg_ran_out = false;
    return whole;
}

// GIF: a code of the raster, a unit of work; and the pixels a code wrote (its
// chain is walked only while the raster has pixels left, each step a pixel),
// from where the raster was before and after it, in bytes, 4 per pixel. A code that ended an interlaced pass went back up
// the raster: it wrote a chain, 4096 pixels at most.
// The raster counts them in a local of its own and hands them on every 4096
// units (a thread's own variable costs a call to reach from here).
int64_t kolvane_gif_work(int64_t work) {
    kolvane_decode_step(work);
    return 0;
}
int64_t kolvane_gif_written(int64_t x, int64_t y, int64_t next_x, int64_t next_y) {
    const int64_t written = (next_y - y) / 4 + (next_x - x) / 4;
    return written > 0 ? written : 4096;
}

}  // namespace
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_MALLOC(size) decoder_malloc(size)
#define STBI_FREE(p) decoder_free(p)
#define STBI_REALLOC_SIZED(p, old_size, size) grow_buffer(p, old_size, size)
#define memcpy copy_bytes
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb_image/stb_image.h>
#pragma GCC diagnostic pop
#undef memcpy

namespace ko::images {

namespace {

// The decoder's reason for its last failure on this thread, as printable
// text: it may quote bytes of the image (a PNG chunk's type), which need not
// be text.
std::string failure_reason() {
    const char* reason = stbi_failure_reason();
    if (reason == nullptr || *reason == '\0') return "the decoder gives no reason";
    std::string out;
    for (const char* p = reason; *p; ++p) {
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

std::string size_text(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

const unsigned char* bytes_of(const std::string& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// Refuses an image whose body cannot be read whole.
void require_whole(const Header& header) {
    if (!header.incomplete.empty()) throw undecodable(header.incomplete);
}

// The state of the decode on this thread, for its span: the inflate bound,
// the JPEG counts, and the list of its live blocks, which it frees as it ends
// (none are left but when it was abandoned midway; the decoded pixels are
// taken off the list first).
class Decoding {
public:
    explicit Decoding(const Header& header) {
        inflate_bound = {};
        if (header.format == Format::png) {
            inflate_bound.bytes = static_cast<std::size_t>(header.inflated);
            inflate_bound.blocks = png_block_bound(header.inflated);
        }
        jpeg_padding = 0;
        jpeg_ran_out = false;
        work_since_look = 0;
        decode_blocks.count = 0;
        decode_blocks.decoding = true;
    }
    ~Decoding() {
        inflate_bound = {};
        DecodeBlocks& blocks = decode_blocks;
        blocks.decoding = false;
        for (std::size_t k = 0; k < blocks.count; ++k) std::free(blocks.live[k]);
        blocks.count = 0;
    }
    // `pixels` is the caller's: it is not freed with the decode.
    void keep(void* pixels) { forget_block(pixels); }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;
};

}  // namespace

Header inspect(const std::string& bytes, const char* who) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw undecodable("more than 2^31 - 1 bytes");
    auto found = declared(bytes_of(bytes), bytes.size());
    if (const auto* refusal = std::get_if<Refusal>(&found)) throw undecodable(refusal->reason);
    Header header = std::get<Header>(found);
    if (header.format == Format::jpeg) {
        int width = 0, height = 0, channels = 0;
        if (stbi_info_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &width, &height, &channels) == 0)
            throw undecodable(failure_reason());
        header.width = width;
        header.height = height;
        header.channels = channels;
    }
    // The resizer cannot take an image without pixels (it would stop the process).
    if (header.width < 1 || header.height < 1)
        throw undecodable("no pixels (" + size_text(header.width, header.height) + ")");
    if (header.width > kMaxPixels / header.height)
        throw std::invalid_argument(std::string(who) + ": an image of " + size_text(header.width, header.height) +
                                    " pixels is larger than the " + std::to_string(kMaxPixels) +
                                    " pixels an image may have");
    if (header.scans > kMaxJpegScans)
        throw std::invalid_argument(std::string(who) + ": a JPEG of " + std::to_string(header.scans) +
                                    " scans has more than the " + std::to_string(kMaxJpegScans) +
                                    " scans a JPEG may have (each scan passes over the whole image)");
    if (header.scan_blocks > kMaxJpegScanBlocks)
        throw std::invalid_argument(std::string(who) + ": a JPEG of " + std::to_string(header.scans) +
                                    " scans over " + size_text(header.width, header.height) + " pixels codes " +
                                    std::to_string(header.scan_blocks) + " blocks, more than the " +
                                    std::to_string(kMaxJpegScanBlocks) +
                                    " a JPEG may code (each scan passes over the blocks of its components)");
    return header;
}

std::vector<Header> inspect_record(std::span<const std::string> images, int channels, const char* who) {
    std::vector<Header> headers;
    headers.reserve(images.size());
    int64_t values = 0;
    for (const std::string& bytes : images) {
        headers.push_back(inspect(bytes, who));
        values += headers.back().width * headers.back().height * std::max<int64_t>(channels, headers.back().channels);
    }
    if (values > kMaxRecordValues)
        throw std::invalid_argument(std::string(who) + ": the images of one record declare " + std::to_string(values) +
                                    " values (pixels x channels), more than the " + std::to_string(kMaxRecordValues) +
                                    " a record may have");
    for (const Header& header : headers) require_whole(header);
    return headers;
}

Pixels decode(const std::string& bytes, const Header& header, int channels) {
    require_whole(header);
    Pixels out;
    int width = 0, height = 0, own = 0;
    {
        Decoding decoding(header);
        out.data.reset(stbi_load_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &width, &height, &own,
                                             channels));
        decoding.keep(out.data.get());
        if (inflate_bound.exceeded)
            throw undecodable("PNG data that inflates past the " + std::to_string(header.inflated) +
                              " bytes its header declares");
        if (inflate_bound.too_many_blocks)
            throw undecodable("PNG data of more deflate blocks than the " +
                              std::to_string(png_block_bound(header.inflated)) + " its " +
                              std::to_string(header.inflated) + " bytes of rows can need");
    }
    if (!out.data) throw undecodable(failure_reason());
    if (width != header.width || height != header.height)
        throw undecodable("decoded to " + size_text(width, height) + " pixels, its header declares " +
                          size_text(header.width, header.height));
    out.width = width;
    out.height = height;
    out.channels = channels;
    return out;
}

}  // namespace ko::images

namespace ko::images::testing {

void fill_new_blocks(int byte) { new_block_fill = byte < 0 ? -1 : byte & 0xFF; }

}  // namespace ko::images::testing
