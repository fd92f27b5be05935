#include "preprocess/image.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "preprocess/image_limits.hpp"
#include "stb_image.h"
#include "stb_image_resize.h"

namespace {

std::string check_sizes(const std::vector<int32_t>& sizes) {
    if (sizes.size() < 3) return {};
    if (sizes[2] < 1 || sizes[2] > 4)
        return "ImageToNumeric needs a channel count of 1 to 4, got " + std::to_string(sizes[2]);
    if (sizes[0] > 0 && sizes[1] > 0 &&
        int64_t{sizes[0]} * sizes[1] * sizes[2] > ImageToNumeric::kMaxValuesPerImage)
        return "ImageToNumeric images of " + std::to_string(sizes[0]) + " x " + std::to_string(sizes[1]) + " x " +
               std::to_string(sizes[2]) + " values are larger than " +
               std::to_string(ImageToNumeric::kMaxValuesPerImage);
    return {};
}

struct FreePixels {
    void operator()(float* p) const { stbi_image_free(p); }
};

}  // namespace

ImageToNumeric::ImageToNumeric(const std::vector<int32_t>& image_sizes_, int32_t image_count, bool channel_first_,
                               int32_t numeric_count)
    : image_sizes(image_sizes_), channel_first(channel_first_) {
    if (const std::string problem = check_sizes(image_sizes); !problem.empty()) throw std::invalid_argument(problem);
    if (image_count < 0 || numeric_count < 0)
        throw std::invalid_argument("ImageToNumeric needs image and numeric counts of 0 or more, got " +
                                    std::to_string(image_count) + " and " + std::to_string(numeric_count));
    input_dims.image_count = image_count;
    output_dims.numeric_count = numeric_count;
}

int64_t ImageToNumeric::values_per_image() const {
    if (image_sizes.size() < 3 || image_sizes[0] < 1 || image_sizes[1] < 1 || image_sizes[2] < 1) return 0;
    return int64_t{image_sizes[0]} * image_sizes[1] * image_sizes[2];
}

void ImageToNumeric::check_input(const record_shape& shape) const {
    // A record without images has nothing to read and passes through
    // unchanged, whatever number of image fields was configured.
    dimensions expected = get_input_dimensions();
    if (shape.images == 0) expected.image_count = -1;
    require_shape(expected, shape);
    if (shape.images > 0 && values_per_image() == 0)
        throw std::invalid_argument(
            "ImageToNumeric needs image_sizes with a positive width, height and channel count to read an image");
}

record_shape ImageToNumeric::output_shape(const record_shape& in) const {
    record_shape out = in;
    out.numeric = in.numeric + static_cast<std::size_t>(values_per_image()) * in.images;
    return out;
}

void ImageToNumeric::learn_one(input_data& record) { transform_one(record); }

void ImageToNumeric::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    const std::size_t own = record.numeric.size();
    try {
        for (const std::string& bytes : record.images) append_image(bytes, record.numeric);
    } catch (...) {
        record.numeric.resize(own);
        throw;
    }
}

void ImageToNumeric::append_image(const std::string& bytes, std::vector<float>& numeric) const {
    if (bytes.empty()) throw std::runtime_error("No image data provided");
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("Failed to load image: too many bytes");
    // The declared size is checked before anything is decoded; bytes without
    // a header the decoder knows are refused with its reason.
    const auto header = ko::images::read_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (!header) throw std::runtime_error("Failed to load image: " + ko::images::failure_reason());
    if (!ko::images::has_pixels(header->width, header->height))
        throw std::runtime_error("Failed to load image: " + ko::images::no_pixels(header->width, header->height));
    ko::images::require_decodable(*header, "ImageToNumeric");
    const int W = image_sizes[0], H = image_sizes[1], C = image_sizes[2];
    int w = 0, h = 0, c = 0;
    // Decoded with C channels, whatever the image's own count.
    std::unique_ptr<float, FreePixels> pixels(stbi_loadf_from_memory(
        reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &c, C));
    if (!pixels) throw std::runtime_error("Failed to load image: " + ko::images::failure_reason());
    // The resizer cannot take an image without pixels (it would stop the process).
    if (!ko::images::has_pixels(w, h, c))
        throw std::runtime_error("Failed to load image: " + ko::images::no_pixels(w, h, c));

    const auto n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * static_cast<std::size_t>(C);
    const std::size_t at = numeric.size();
    numeric.resize(at + n, 0.0f);
    std::vector<float> interleaved;
    float* target = numeric.data() + at;
    if (channel_first) {
        interleaved.assign(n, 0.0f);
        target = interleaved.data();
    }
    if (w == W && h == H)
        std::memcpy(target, pixels.get(), n * sizeof(float));
    else
        stbir_resize_float(pixels.get(), w, h, 0, target, W, H, 0, C);
    if (!channel_first) return;
    const std::size_t plane = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    float* out = numeric.data() + at;
    for (std::size_t p = 0; p < plane; ++p)
        for (std::size_t k = 0; k < static_cast<std::size_t>(C); ++k) out[k * plane + p] = interleaved[p * C + k];
}

// The declared shapes were set from the sizes: sizes that no longer fit
// them (more values per record than the output shape holds) are refused.
void ImageToNumeric::persist_loaded() const {
    if (const std::string problem = check_sizes(image_sizes); !problem.empty())
        throw std::runtime_error("invalid ImageToNumeric state: " + problem);
    if (image_sizes.size() < 3) return;  // a state of the loader's default
    const int32_t images = input_dims.image_count;
    const int32_t width = output_dims.numeric_count;
    if (images < 0 || width < 0 || values_per_image() * images > width)
        throw std::runtime_error("invalid ImageToNumeric state: shapes that do not fit the image sizes");
}
