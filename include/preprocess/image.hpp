#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preprocess/image_header.hpp"
#include "preprocess/preprocessor.hpp"

// Turns every encoded image of a record (any format the engine's decoder
// reads, preprocess/image_decoder.hpp) into
// W x H x C float pixel values appended to `numeric`: decoded with C
// channels (grey is expanded to colour, alpha dropped or added as needed),
// resized to W x H when its size differs, and laid out interleaved (pixel by
// pixel) or channel-first (one plane per channel). It learns nothing.
class ImageToNumeric : public ko::Persisted<ImageToNumeric, PreProcessor> {
public:
    // For the loader: no sizes, interleaved, default shapes.
    ImageToNumeric() = default;
    // `image_sizes` holds W, H and C; `image_count` image fields; the output
    // record has `numeric_count` numeric values (the record's own and W x H x
    // C per image). Refuses (std::invalid_argument) a C outside 1 .. 4,
    // more than ko::images::kMaxValuesPerImage values per
    // image, and negative counts. Sizes that are not
    // positive are taken, but then a record with an image is refused. The
    // limits are those of preprocess/image_limits.hpp.
    ImageToNumeric(const std::vector<int32_t>& image_sizes, int32_t image_count, bool channel_first,
                   int32_t numeric_count);

    // Throws std::runtime_error "No image data provided" for empty bytes and
    // "Failed to load image: <reason>" for bytes that do not decode (a format
    // not read, a side of 0, a body that fails), and std::invalid_argument for
    // an image whose header declares more than ko::images::kMaxPixels pixels,
    // images that together declare more than ko::images::kMaxRecordValues
    // values, or resizes past the resizer's bounds: all of these before any
    // image is decoded. The record is then left as it was. The images are
    // decoded and resized without the Python interpreter lock.
    //
    // A request to stop (ko::interruption_point) may end it between two
    // images and between two steps of a decode; the record is then left as
    // it was.
    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    // The images' values, read (and refused) as transform_one reads them,
    // ahead of a chain's learning; nothing for a record without images.
    std::unique_ptr<read_ahead> read_before(const input_data& record) const override;
    // The shape rule, except that a record without images is always taken
    // (and left unchanged), and no image unless W, H and C are all positive.
    void check_input(const record_shape& shape) const override;
    // The record's own numeric values and W x H x C per image.
    record_shape output_shape(const record_shape& in) const override;

    KO_PERSIST_CLASS(ImageToNumeric, &ImageToNumeric::image_sizes, &ImageToNumeric::channel_first,
                     &ImageToNumeric::input_dims, &ImageToNumeric::output_dims);
    // Refuses what the constructor refuses, and sizes whose images would
    // not fit the stored output shape.
    void persist_loaded() const;

    std::vector<int32_t> image_sizes;  // W, H, C
    bool channel_first = false;

private:
    // W x H x C when all three are positive, else 0.
    int64_t values_per_image() const;
    // The W x H x C values of each of the record's images, one image after
    // the other; throws what transform_one documents.
    std::vector<float> read_values(const input_data& record) const;
    // The W x H x C values of one image whose header is `header`, into `out`.
    void append_image(const std::string& bytes, const ko::images::Header& header, float* out) const;
};
