#pragma once

// Every limit on the images from outside (ImageToNumeric's image features and
// the CLIP rows), in one place. Each bounds what a record's images may cost
// before any of them is decoded; none refuses an image a camera, a scanner or
// a real encoder makes.

#include <cstdint>

namespace ko::images {

// The most pixels an image may declare: 2^25, some 33.5 million. An 8K video
// frame (7680 x 4320) and a 24-megapixel photograph fit; the images a record
// carries for a model are usually far smaller.
inline constexpr int64_t kMaxPixels = int64_t{1} << 25;

// The values that the images of one record may declare together: their
// pixels x channels, each image's channels the larger of those asked for and
// those the decoder holds while it decodes it (Header::channels). 2^25, some
// 33.5 million: a 10-megapixel colour photograph. Decoding them takes at most
// a few hundred MB and about a second of one core.
inline constexpr int64_t kMaxRecordValues = int64_t{1} << 25;

// The scans a JPEG may have: 100. Each scan passes over every block of the
// components it codes, so some 40 bytes of scan can cost a pass over the
// whole image (1,000 scans of 4096 x 8192 grey took half a minute).
// Encoders write one scan per component (baseline), about ten for a
// progressive image (libjpeg's default script: 6 for grey, 10 for colour, 18
// for four components), a few dozen at most with hand-written scripts. The
// scans of a large image are bounded by kMaxJpegScanBlocks below.
inline constexpr int64_t kMaxJpegScans = 100;

// The blocks of 8 x 8 samples a JPEG's scans may code together, each block
// counted once for every scan that codes it: the decode's work, which grows
// as its scans x its pixels. 2^23: 16 passes over the largest grey image
// (4096 x 8192). libjpeg's default scripts code at most some 3 million at
// the record's bound (kMaxRecordValues): 6 scans of that grey image, 10 of
// a colour one of 11 megapixels without subsampling, 18 of a four-component
// one of 8; a 24-megapixel progressive colour photograph codes about 3
// million. The largest images at the bound decode in a few seconds of one
// core.
inline constexpr int64_t kMaxJpegScanBlocks = int64_t{1} << 23;

// The compressed data a PNG may hold, by the rows its header declares (each
// with its filter byte, Header::inflated): those bytes, a quarter more, and
// 64 KiB. An encoder writes its rows in deflate blocks of the smallest kind
// (a stored block is 5 bytes over its data), each of thousands of symbols or
// ended at a flush (a row's, say): its data is hardly larger than its rows.
// Inflating costs up to some 130 ns per compressed byte (blocks of nothing,
// each building its own tables; a 1 x 1 image of 8 MB decoded for 17 s), so
// the data beyond what the rows can need is refused before any is inflated.
inline constexpr int64_t kPngDataMargin = int64_t{64} << 10;
inline constexpr int64_t png_data_bound(int64_t row_bytes) { return row_bytes + row_bytes / 4 + kPngDataMargin; }

// The deflate blocks a PNG's data may hold, by its rows' bytes: one for
// every 64 bytes, and 64. Each block of a dynamic code builds its tables (a
// microsecond or so), so blocks of nothing cost far more than their bytes
// (40 MB of them within the bound above decoded for 20 s). An encoder ends a
// block when its buffer of symbols is full (16,383 by default, 127 at the
// least memory) or at a flush: two blocks for each row it flushes, within
// the bound for rows of 128 bytes or more. More blocks are refused as they
// come.
inline constexpr int64_t png_block_bound(int64_t row_bytes) { return row_bytes / 64 + 64; }

// ImageToNumeric's target image: width x height x channels values at most
// (2^22: 2048 x 2048 in colour with alpha).
inline constexpr int64_t kMaxValuesPerImage = int64_t{1} << 22;

// The resizer (stb_image_resize) weighs every source column against every
// target column it shrinks to, and rows likewise; the steps of that set-up
// grow as source x target. Its work space grows with the source's side
// divided by the target's, and its sizes are 32-bit: past a few hundred MB
// they overflow; and past a scale of 2^16 up its weights lose their
// precision. Resizes past these bounds are refused before any decoding.
inline constexpr int64_t kMaxResizeScale = int64_t{1} << 16;
inline constexpr int64_t kMaxResizeBytes = int64_t{1} << 28;
// The set-up steps of the resizes of one record, together.
inline constexpr int64_t kMaxResizeSteps = int64_t{1} << 28;

}  // namespace ko::images
