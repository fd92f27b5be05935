// Image features: decoding with the configured channel count, layouts,
// resizing, the shape handed on, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "preprocess/image.hpp"
#include "stb_image.h"
#include "stb_image_write.h"

namespace {

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::vector<unsigned char> pixels(int w, int h, int c) {
    std::vector<unsigned char> p(static_cast<std::size_t>(w * h * c));
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<unsigned char>(17 + 37 * k);
    return p;
}

std::string png(int w, int h, int c, const std::vector<unsigned char>& p) {
    std::string out;
    stbi_write_png_to_func(append, &out, w, h, c, p.data(), w * c);
    return out;
}

std::string png(int w, int h, int c) { return png(w, h, c, pixels(w, h, c)); }

std::string jpeg(int w, int h) {
    std::string out;
    const auto p = pixels(w, h, 3);
    stbi_write_jpg_to_func(append, &out, w, h, 3, p.data(), 95);
    return out;
}

// A PNG whose header declares w x h pixels (grey of 8 bits unless told) and
// whose data is a few bytes that do not decompress: what a decoder reads of
// it before decoding is the header alone.
std::string png_declaring(uint32_t w, uint32_t h, char depth = 8, char colour = 0) {
    const auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : type + data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(~crc);
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(w) + be32(h) + depth + colour + std::string(3, '\0')) +
           chunk("IDAT", "not deflate") + chunk("IEND", "");
}

std::string le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// Small files of the other formats the decoder reads, each declaring w x h
// pixels, followed by 64 bytes of pixel data (enough for a few pixels).
const std::string kData(64, '\x50');

// A negative h: rows stored top-down.
std::string bmp(uint32_t w, int32_t h) {
    return "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(w) + le32(static_cast<uint32_t>(h)) + le16(1) +
           le16(24) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + kData;
}
// `size`: the Radiance size line, "-Y h +X w".
std::string hdr(const std::string& size) { return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + size + "\n" + kData; }
std::string psd(uint32_t w, uint32_t h) {
    return "8BPS" + be16(1) + std::string(6, '\0') + be16(3) + be32(h) + be32(w) + be16(8) + be16(3) + be32(0) +
           be32(0) + be32(0) + be16(0) + kData;
}
std::string pic(unsigned w, unsigned h) {
    return std::string("\x53\x80\xF6\x34", 4) + std::string(84, '\0') + "PICT" + be16(w) + be16(h) +
           std::string(8, '\0') + std::string("\0\x08\0\xF0", 4) + kData;
}
std::string pnm(uint32_t w, uint32_t h) {
    return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + kData;
}
std::string tga(unsigned w, unsigned h) {
    return std::string("\0\0\x02", 3) + std::string(9, '\0') + le16(w) + le16(h) + std::string("\x18\0", 2) + kData;
}
// One palette entry in use; sides other than 1 x 1 only declared.
std::string gif(unsigned w, unsigned h) {
    return "GIF89a" + le16(w) + le16(h) +
           std::string("\x80\0\0\xFF\xFF\xFF\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02" "D\x01\0;", 25);
}

// The decoder's own reading of `bytes` with `channels` channels, interleaved.
std::vector<float> decoded(const std::string& bytes, int channels) {
    int w = 0, h = 0, c = 0;
    float* data = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                         &w, &h, &c, channels);
    std::vector<float> out(data, data + static_cast<std::size_t>(w * h * channels));
    stbi_image_free(data);
    return out;
}

input_data with_images(std::vector<std::string> images, std::vector<float> numeric = {}) {
    input_data r;
    r.images = std::move(images);
    r.numeric = std::move(numeric);
    return r;
}

// `p` refuses `r` (numeric {1}) and leaves it as it was: a ValueError says
// `message`, a runtime error starts with it.
void expect_refused(ImageToNumeric& p, input_data& r, const std::string& message) {
    try {
        p.transform_one(r);
        ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
    EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
}

std::vector<float> planar(const std::vector<float>& interleaved, std::size_t plane, std::size_t channels) {
    std::vector<float> out(interleaved.size());
    for (std::size_t p = 0; p < plane; ++p)
        for (std::size_t k = 0; k < channels; ++k) out[k * plane + p] = interleaved[p * channels + k];
    return out;
}

TEST(ImageToNumeric, LayoutsAndChannelCounts) {
    const std::string rgb = png(2, 2, 3), rgba = png(2, 2, 4), grey = png(2, 2, 1), photo = jpeg(8, 8);
    const struct {
        const char* what;
        std::string image;
        std::vector<int32_t> sizes;
        bool channel_first;
        std::vector<float> expected;
    } cases[] = {
        {"RGB, interleaved", rgb, {2, 2, 3}, false, decoded(rgb, 3)},
        {"RGB, channel-first", rgb, {2, 2, 3}, true, planar(decoded(rgb, 3), 4, 3)},
        {"RGBA read as RGB: 12 values", rgba, {2, 2, 3}, false, decoded(rgba, 3)},
        {"grey read as RGB", grey, {2, 2, 3}, false, decoded(grey, 3)},
        {"RGB read as grey", rgb, {2, 2, 1}, false, decoded(rgb, 1)},
        {"RGB read with alpha", rgb, {2, 2, 4}, true, planar(decoded(rgb, 4), 4, 4)},
        {"JPEG", photo, {8, 8, 3}, false, decoded(photo, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImageToNumeric p(c.sizes, 1, c.channel_first, 1 + static_cast<int32_t>(c.expected.size()));
        input_data r = with_images({c.image}, {9.0f});
        p.transform_one(r);
        ASSERT_EQ(r.numeric.size(), 1 + c.expected.size());
        EXPECT_EQ(r.numeric[0], 9.0f);
        EXPECT_EQ(std::vector<float>(r.numeric.begin() + 1, r.numeric.end()), c.expected);
    }
    // A grey pixel expanded to colour carries its value in every channel.
    const auto expanded = decoded(grey, 3);
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(expanded[3 * p], expanded[3 * p + 1]);
        EXPECT_EQ(expanded[3 * p], expanded[3 * p + 2]);
    }
}

TEST(ImageToNumeric, ResizesToTheConfiguredSize) {
    // A 4 x 2 image of one colour, resized to 2 x 2, channel-first: three constant planes.
    std::vector<unsigned char> flat(4 * 2 * 3);
    for (std::size_t k = 0; k < flat.size(); ++k) flat[k] = k % 3 == 0 ? 255 : k % 3 == 1 ? 0 : 128;
    const std::string image = png(4, 2, 3, flat);
    const auto colour = decoded(image, 3);
    ImageToNumeric p({2, 2, 3}, 2, true, 24);
    input_data r = with_images({image, png(2, 2, 3)});
    p.learn_one(r);
    ASSERT_EQ(r.numeric.size(), 24u);
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(r.numeric[k * 4 + i], colour[k], 1e-5) << k << " " << i;
    const auto second = planar(decoded(png(2, 2, 3), 3), 4, 3);
    EXPECT_EQ(std::vector<float>(r.numeric.begin() + 12, r.numeric.end()), second);
}

TEST(ImageToNumeric, ErrorsLeaveTheRecordAsItWas) {
    ImageToNumeric p({2, 2, 3}, 2, false, 25);
    const struct {
        std::string second;
        std::string message;
    } cases[] = {{"", "No image data provided"}, {"not an image at all", "Failed to load image: "}};
    for (const auto& c : cases) {
        input_data r = with_images({png(2, 2, 3), c.second}, {1.0f});
        try {
            p.transform_one(r);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
    }
    ImageToNumeric no_fields({2, 2, 3}, 0, false, 2);
    input_data none = with_images({}, {1.0f, 2.0f});
    no_fields.learn_one(none);
    EXPECT_EQ(none.numeric, (std::vector<float>{1.0f, 2.0f}));
}

// A small file can declare an image of gigabytes: the size its header
// declares is checked before anything is decoded.
TEST(ImageToNumeric, ImagesDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
    // One channel: 2^25 pixels are within the values a record may declare.
    ImageToNumeric p({2, 2, 1}, 1, false, 5);
    const struct {
        uint32_t w, h;
        const char* message;  // a refusal of the size (std::invalid_argument) or the decoder's
    } cases[] = {
        {10000, 10000, "ImageToNumeric: an image of 10000 x 10000 pixels is larger than the 33554432 pixels an "
                       "image may have"},
        {5793, 5793, "ImageToNumeric: an image of 5793 x 5793 pixels is larger than the 33554432 pixels an image "
                     "may have"},
        {8192, 4096, "Failed to load image: "},  // 2^25 pixels exactly: decoded, and the data fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        input_data r = with_images({png_declaring(c.w, c.h)}, {1.0f});
        expect_refused(p, r, c.message);
    }
}

// Every format read takes its size the way the decoder does: small images of
// each decode as the decoder decodes them, resized where their size differs.
TEST(ImageToNumeric, EveryFormatReadReadsItsSizeAsTheDecoderDoes) {
    const struct {
        const char* what;
        std::string image;
    } cases[] = {
        {"PNG", png(3, 2, 3)}, {"JPEG", jpeg(3, 2)}, {"BMP", bmp(3, 2)}, {"BMP top-down", bmp(3, -2)},
        {"PNM", pnm(3, 2)},    {"GIF", gif(1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int w = 0, h = 0, channels = 0;
        ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(c.image.data()),
                                        static_cast<int>(c.image.size()), &w, &h, &channels),
                  1);
        const auto expected = decoded(c.image, 3);
        ASSERT_FALSE(expected.empty());
        ImageToNumeric same({w, h < 0 ? -h : h, 3}, 1, false, static_cast<int32_t>(expected.size()));
        input_data r = with_images({c.image});
        same.transform_one(r);
        EXPECT_EQ(r.numeric, expected);
        ImageToNumeric resized({4, 4, 3}, 1, true, 48);
        input_data s = with_images({c.image});
        resized.transform_one(s);
        EXPECT_EQ(s.numeric.size(), 48u);
    }
}

// Formats and depths the decoder would read wrong or unsafely are refused
// before decoding, whatever their size: a PIC whose body is cut short (the
// decoder would convert pixels it never made), PNM of other than 8 bits
// (16-bit samples would be read with their bytes swapped, smaller largest
// values unscaled), and the formats not read; a PNM shorter than its pixels
// fails to decode.
TEST(ImageToNumeric, FormatsNotReadAreRefusedBeforeDecoding) {
    const std::string pic_cut_short = std::string("\x53\x80\xF6\x34", 4) + std::string(84, '\0') + "PICT" + be16(4) +
                                      be16(4) + std::string(1, '\0');
    ASSERT_EQ(pic_cut_short.size(), 97u);
    const struct {
        const char* what;
        std::string image;
        const char* reason;
    } cases[] = {
        {"PIC cut short", pic_cut_short, "not an image in a format read here"},
        {"PIC", pic(3, 2), "not an image in a format read here"},
        {"PIC past the pixel limit", pic(65535, 65535), "not an image in a format read here"},
        {"PSD", psd(3, 2), "not an image in a format read here"},
        {"Radiance", hdr("-Y 2 +X 3"), "not an image in a format read here"},
        {"TGA", tga(3, 2), "not an image in a format read here"},
        {"PNM of 16 bits", "P5\n2 1\n65535\n" + be16(256) + be16(65280), "PNM with a largest value other than 255"},
        {"PNM of largest value 15", "P5\n2 1\n15\n\x01\x0f", "PNM with a largest value other than 255"},
        {"PNM cut short", "P6\n2 1\n255\n\x01\x02\x03\x04\x05", "bad PNM"},
        {"PNM of a side past 2^31", "P5\n4294967297 1\n255\n\x01", "PNM with a number past 2^31"},
        {"CgBI PNG", std::string("\x89PNG\r\n\x1a\n", 8) + be32(4) + "CgBI" + std::string(8, '\0') +
                         png(2, 2, 3).substr(8), "Apple's CgBI PNG variant is not read"},
        {"CgBI after the header", png(2, 2, 3).insert(33, be32(0) + "CgBI" + be32(0)),
         "Apple's CgBI PNG variant is not read"},
        {"PNG with an unknown critical chunk", png(2, 2, 3).insert(33, be32(0) + "QQQQ" + be32(0)),
         "PNG with a critical chunk of an unknown type"},
    };
    for (const int channels : {1, 3}) {
        ImageToNumeric p({2, 2, channels}, 1, false, 1 + 4 * channels);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            input_data r = with_images({c.image}, {1.0f});
            try {
                p.transform_one(r);
                ADD_FAILURE() << "decoded";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind(std::string("Failed to load image: ") + c.reason, 0), 0u)
                    << e.what();
            }
            EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
        }
    }
    // An 8-bit PNM reads its samples as they are.
    ImageToNumeric grey({2, 1, 1}, 1, false, 2);
    input_data r = with_images({"P5\n2 1\n255\n\x01\xff"});
    grey.transform_one(r);
    const auto linear = static_cast<float>(std::pow(static_cast<double>(1 / 255.0f), static_cast<double>(2.2f)));
    EXPECT_EQ(r.numeric, (std::vector<float>{linear, 1.0f}));
}

// The pixels of a whole record are bounded, and resizes past what the
// resizer can do (it would stop the process, overflow its sizes or take
// minutes) are refused: before any image is decoded, with ValueError naming
// the limit.
TEST(ImageToNumeric, ARecordsImagesAndResizesAreBoundedBeforeDecoding) {
    const struct {
        const char* what;
        std::vector<int32_t> sizes;
        std::vector<std::string> images;
        const char* message;  // the refusal's text, or the start of the decoder's for the body
    } cases[] = {
        {"two 4096 x 4096 colour images", {8, 8, 3}, {png_declaring(4096, 4096), png_declaring(4096, 4096)},
         "ImageToNumeric: the images of one record declare 100663296 values (pixels x channels), more than the "
         "33554432 a record may have"},
        {"64 images of 16777216 x 2 pixels", {8, 8, 4}, std::vector<std::string>(64, bmp(16777216, 2)),
         "ImageToNumeric: the images of one record declare 8589934592 values (pixels x channels), more than the "
         "33554432 a record may have"},
        {"a 16-bit colour PNG counts its own 6 samples a pixel", {8, 8, 1}, {png_declaring(2048, 4096, 16, 2)},
         "ImageToNumeric: the images of one record declare 50331648 values (pixels x channels), more than the "
         "33554432 a record may have"},
        {"one 4096 x 2048 colour image", {8, 8, 4}, {png_declaring(4096, 2048)}, "Failed to load image: "},
        {"16777216 x 2 pixels to 8 x 8", {8, 8, 1}, {png_declaring(16777216, 2)},
         "ImageToNumeric: an image of 16777216 x 2 pixels cannot be resized to 8 x 8 (the resizer takes scales of "
         "up to 65536 and 268435456 bytes of work space)"},
        {"64 x 64 pixels to 4194304 x 1", {4194304, 1, 1}, {png(64, 64, 1)},
         "ImageToNumeric: an image of 64 x 64 pixels cannot be resized to 4194304 x 1 (the resizer takes scales of "
         "up to 65536 and 268435456 bytes of work space)"},
        {"1 x 1 pixel to 4194304 x 1", {4194304, 1, 1}, {png(1, 1, 1)},
         "ImageToNumeric: an image of 1 x 1 pixels cannot be resized to 4194304 x 1 (the resizer takes scales of "
         "up to 65536 and 268435456 bytes of work space)"},
        {"65537 columns to 4096", {4096, 1, 1}, {png_declaring(65537, 1)},
         "ImageToNumeric: resizing the images of one record takes 268439552 set-up steps (source x target sides "
         "shrunk), more than the 268435456 a record may take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t values = c.sizes[0] * c.sizes[1] * c.sizes[2] * static_cast<int32_t>(c.images.size());
        ImageToNumeric p(c.sizes, static_cast<int32_t>(c.images.size()), false, 1 + values);
        input_data r = with_images(c.images, {1.0f});
        expect_refused(p, r, c.message);
    }
}

// The resizer cannot take an image with a side of 0 (it stops the process):
// such an image is refused, in every format that can declare one.
TEST(ImageToNumeric, ImagesWithoutPixelsAreRefusedBeforeResizing) {
    const struct {
        const char* what;
        std::string image;
    } cases[] = {
        {"Radiance +X 0", hdr("-Y 2 +X 0")}, {"Radiance -Y 0", hdr("-Y 0 +X 2")}, {"BMP width 0", bmp(0, 2)},
        {"BMP height 0", bmp(2, 0)},         {"PSD width 0", psd(0, 2)},          {"PIC height 0", pic(2, 0)},
        {"PNM width 0", pnm(0, 2)},          {"PNM height 0", pnm(2, 0)},         {"GIF width 0", gif(0, 1)},
    };
    for (const bool channel_first : {false, true}) {
        ImageToNumeric p({4, 4, 3}, 2, channel_first, 1 + 96);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            input_data r = with_images({png(2, 2, 3), c.image}, {1.0f});
            try {
                p.transform_one(r);
                ADD_FAILURE() << "taken";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Failed to load image: ", 0), 0u) << e.what();
            }
            EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
        }
    }
}

// Past the pixel limit, every format gets the same refusal, also where the
// decoder's own checks would call the image unknown (a side past 2^24, a PNG
// past 2^30 bytes) or its header query reports a negative height.
TEST(ImageToNumeric, AnImagePastThePixelLimitIsRefusedWhateverItsFormat) {
    const struct {
        const char* what;
        std::string image;
        const char* size;
    } cases[] = {
        {"PNG 8193 x 4096", png_declaring(8193, 4096), "8193 x 4096"},
        {"PNG 65535 x 65535", png_declaring(65535, 65535), "65535 x 65535"},
        {"PNG 1 x (2^25 + 1)", png_declaring(1, (1u << 25) + 1), "1 x 33554433"},
        {"PNG 2^32 - 1 wide", png_declaring(0xFFFFFFFFu, 1), "4294967295 x 1"},
        {"BMP top-down", bmp(4096, -8193), "4096 x 8193"},
        {"BMP 2^31 wide", bmp(0x80000000u, 1), "2147483648 x 1"},
        {"PNM", pnm(1, (1u << 25) + 1), "1 x 33554433"},
        {"GIF", gif(65535, 65535), "65535 x 65535"},
    };
    ImageToNumeric p({2, 2, 3}, 1, false, 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        input_data r = with_images({c.image}, {1.0f});
        try {
            p.transform_one(r);
            ADD_FAILURE() << "decoded";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("ImageToNumeric: an image of ") + c.size +
                                                 " pixels is larger than the 33554432 pixels an image may have");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(r.numeric, std::vector<float>{1.0f});
    }
}

// Built for one or two image fields, the reader takes a record that has none
// and leaves it as it was, learning or transforming.
TEST(ImageToNumeric, ARecordWithoutImagesPassesThroughUnchanged) {
    const struct {
        std::vector<int32_t> sizes;
        int32_t fields;
        bool channel_first;
        int32_t width;
    } cases[] = {{{2, 2, 3}, 1, false, 1 + 12}, {{3, 2, 1}, 2, true, 12}, {{0, 2, 3}, 1, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        ImageToNumeric p(c.sizes, c.fields, c.channel_first, c.width);
        input_data none = with_images({}, {1.0f, -2.0f});
        none.text = {"kept"};
        none.label = 3.0f;
        EXPECT_NO_THROW(p.check_input(record_shape::of(none)));
        EXPECT_EQ(p.output_shape(record_shape::of(none)).numeric, 2u);
        for (const bool learning : {true, false}) {
            input_data r = none;
            if (learning)
                p.learn_one(r);
            else
                p.transform_one(r);
            EXPECT_EQ(r.numeric, none.numeric);
            EXPECT_TRUE(r.images.empty());
            EXPECT_EQ(r.text, none.text);
            EXPECT_EQ(r.label, none.label);
        }
    }
}

TEST(ImageToNumeric, ShapesAndRefusals) {
    const ImageToNumeric big({224, 224, 3}, 2, false, 1 + 301056);
    EXPECT_EQ(big.get_output_dimensions().numeric_count, 301057);
    EXPECT_EQ(big.output_shape({1, 0, 0, 2, 0.0f, {}}).numeric, 301057u);

    for (int32_t channels : {0, 5, -1})
        EXPECT_THROW(ImageToNumeric({2, 2, channels}, 1, false, 4), std::invalid_argument) << channels;
    EXPECT_THROW(ImageToNumeric({4096, 4096, 3}, 1, false, 0), std::invalid_argument);
    EXPECT_THROW(ImageToNumeric({2, 2, 3}, -1, false, 12), std::invalid_argument);

    // Sizes that are not all positive (or missing) take no image.
    for (const std::vector<int32_t>& sizes : {std::vector<int32_t>{0, 2, 3}, {2, -2, 3}, {2, 2}, {}}) {
        ImageToNumeric p(sizes, 1, false, 0);
        input_data r = with_images({png(2, 2, 3)});
        EXPECT_THROW(p.transform_one(r), std::invalid_argument);
        EXPECT_TRUE(r.numeric.empty());
    }
}

// With numeric fields of its own beside an image, a record reaches a child
// built for the widened layout.
TEST(ImageToNumeric, InFrontOfAModelWithNumericFieldsOfItsOwn) {
    auto* tree = new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2 + 12, 0, 2, "mc", "gini");
    PreProcessorModel model(tree, new ImageToNumeric({2, 2, 3}, 1, false, 2 + 12));
    for (int i = 0; i < 20; ++i) {
        input_data r = with_images({png(2, 2, i % 2 ? 3 : 4)}, {0.1f * i, 1.0f});
        r.label = static_cast<float>(i % 2);
        model.learn_one(r);
    }
    output::Output out;
    model.predict_one(with_images({png(3, 3, 1)}, {0.3f, 1.0f}), out);
    EXPECT_EQ(out.class_probabilities_size(), 2);
    EXPECT_THROW(model.learn_one(with_images({png(2, 2, 3)}, {0.3f})), std::invalid_argument);
}

}  // namespace
