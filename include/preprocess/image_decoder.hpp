#pragma once

// The engine's one image decoder. Every image from outside (the image
// features of ImageToNumeric, the CLIP encoder's images) goes through it, with
// one set of checks: its header is read first (image_header.hpp), and images
// of a format it does not read, with a side of 0, past the pixel limit or
// past the scans a JPEG may have, are refused before any pixel is decoded, and
// so is a record whose images together would decode to too many values
// (image_limits.hpp), and then images whose data ends before the image their
// header declares does. What an image decodes to is bounded by its header:
// its pixels, and a PNG's inflated data, which may not go past the rows its
// header declares; so is what a PNG's data may hold (its bytes and its
// deflate blocks: png_data_bound, png_block_bound).
//
// It reads PNG (every bit depth; 16-bit samples are read at 8 bits), JPEG
// (baseline and progressive), BMP, GIF (the first frame) and 8-bit binary PNM
// (P5, P6), with stb_image compiled for those formats alone into this
// decoder's own file: no other copy of the library decodes the engine's
// images.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "preprocess/image_header.hpp"
#include "preprocess/image_limits.hpp"

namespace ko::images {

// The work a decode does between two looks for a request to stop
// (ko::interruption_point): 2^20 units, a JPEG scan's pixels, a GIF's codes
// or 1024 per deflate block of a PNG, some milliseconds. A look may wait for the interpreter lock, so a
// small image's decode never looks; nor do the image readers between two
// images until they have decoded as many pixels.
inline constexpr int64_t kWorkBetweenLooks = int64_t{1} << 20;

// Bytes that do not decode as an image; what() is the reason, printable.
class undecodable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The format and size of `bytes`, read from its header. Throws undecodable
// for bytes of no format read here, an image with a side of 0 or a PNG whose
// data chunks hold more bytes than its rows can need, and
// std::invalid_argument naming `who` for an image of more than kMaxPixels,
// or a JPEG of more than kMaxJpegScans scans or whose scans code more than
// kMaxJpegScanBlocks blocks together.
Header inspect(const std::string& bytes, const char* who);

// The headers of a record's images, each checked as inspect() does, in
// order, before any is decoded; then std::invalid_argument naming `who` and
// kMaxRecordValues when their pixels x channels (the larger of `channels`
// and the image's own) add up to more; then undecodable for the first image
// whose body cannot be read whole (Header::incomplete).
std::vector<Header> inspect_record(std::span<const std::string> images, int channels, const char* who);

struct FreePixels {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Decoded 8-bit samples, `channels` per pixel, pixel by pixel, rows from the
// top.
struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<unsigned char[], FreePixels> data;
};

// Decodes `bytes`, whose header inspect() read as `header`, with `channels`
// (1 to 4) channels: grey is expanded to colour, alpha dropped or added
// (opaque). Throws undecodable when the body cannot be read whole, does not
// decode, inflates past what its header declares or holds more deflate
// blocks than its rows can need (a PNG), is not read to its
// end (a JPEG marker segment the decoder refuses, a restart interval without
// its marker, a scan or a GIF raster whose data ends before its last block or
// pixel) or decodes to another size than its header declares.
//
// A request to stop (ko::interruption_point) may end a decode between two of
// its steps: a JPEG's scans, a GIF's codes and a PNG's deflate blocks every
// so often; ko::interrupted then leaves it with nothing held.
Pixels decode(const std::string& bytes, const Header& header, int channels);

}  // namespace ko::images

namespace ko::images::testing {

// Fills every block the decoder allocates on this thread from now on (and
// the new part of a block it grows) with `byte`, or, for -1, leaves them as
// they come. Two decodes of the same bytes on blocks filled differently give
// the same pixels unless the decoder reads a sample it never wrote.
void fill_new_blocks(int byte);

}  // namespace ko::images::testing
