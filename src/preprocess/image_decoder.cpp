#include "preprocess/image_decoder.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

// The decoder's own copy of stb_image (2.30, the release that llama.cpp
// carries, which scripts/fetch_stb_image.sh puts in the dependency cache):
// static functions private to this file, compiled for the formats read here
// alone (the others' code is left out).
//
// On some inputs (a PNG whose first data chunk is empty) it copies 0 bytes to
// a null pointer, which memcpy does not allow: its copies go through
// copy_bytes, which copies nothing then.
//
// Its buffers grow through grow_buffer, which holds a PNG's inflated data to
// the size its header declares (see InflateBound).
namespace {

void* copy_bytes(void* to, const void* from, std::size_t n) { return n == 0 ? to : std::memcpy(to, from, n); }

// What the PNG being decoded on this thread may inflate to. The decoder
// gathers the compressed data into one buffer, grown from none, then inflates
// it into another, first of the size the header declares (a little less for
// an interlaced image), which it doubles while the data goes on. Only these
// two buffers ever grow, so any other growing buffer is the inflated one: it
// may not grow once it holds the declared bytes, so it never reaches twice
// their size, and a stream that goes on past them is refused.
struct InflateBound {
    std::size_t bytes = SIZE_MAX;
    void* compressed = nullptr;
    bool exceeded = false;
};
thread_local InflateBound inflate_bound;

void* grow_buffer(void* buffer, std::size_t old_size, std::size_t size) {
    InflateBound& bound = inflate_bound;
    const bool inflated = buffer != nullptr && buffer != bound.compressed;
    if (inflated && old_size >= bound.bytes) {
        bound.exceeded = true;
        return nullptr;
    }
    void* grown = std::realloc(buffer, size);
    if (!inflated && grown != nullptr) bound.compressed = grown;
    return grown;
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
#define STBI_MALLOC(size) std::malloc(size)
#define STBI_FREE(p) std::free(p)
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

// The inflate bound of the decode on this thread, for its span.
class BoundInflating {
public:
    explicit BoundInflating(const Header& header) {
        inflate_bound = {header.format == Format::png ? static_cast<std::size_t>(header.inflated) : SIZE_MAX};
    }
    ~BoundInflating() { inflate_bound = {}; }
    BoundInflating(const BoundInflating&) = delete;
    BoundInflating& operator=(const BoundInflating&) = delete;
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
        BoundInflating bound(header);
        out.data.reset(stbi_load_from_memory(bytes_of(bytes), static_cast<int>(bytes.size()), &width, &height, &own,
                                             channels));
        if (inflate_bound.exceeded)
            throw undecodable("PNG data that inflates past the " + std::to_string(header.inflated) +
                              " bytes its header declares");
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
