#include "preprocess/image.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "preprocess/image_decoder.hpp"
#include "preprocess/image_limits.hpp"
#include "common/library_steps.hpp"
#include "python_host/unlocked_wait.hpp"

// The resizer (stb_image_resize), compiled into this file alone as static
// functions: none of its names is exported from the engine's libraries,
// where another library in the process may carry its own copy.
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb_image_resize.h"
#pragma GCC diagnostic pop

namespace {

using ko::images::kMaxResizeBytes;
using ko::images::kMaxResizeScale;
using ko::images::kMaxResizeSteps;
using ko::images::kMaxValuesPerImage;

const char* const kWho = "ImageToNumeric";

std::string check_sizes(const std::vector<int32_t>& sizes) {
    if (sizes.size() < 3) return {};
    if (sizes[2] < 1 || sizes[2] > 4)
        return "ImageToNumeric needs a channel count of 1 to 4, got " + std::to_string(sizes[2]);
    if (sizes[0] > 0 && sizes[1] > 0 &&
        int64_t{sizes[0]} * sizes[1] * sizes[2] > kMaxValuesPerImage)
        return "ImageToNumeric images of " + std::to_string(sizes[0]) + " x " + std::to_string(sizes[1]) + " x " +
               std::to_string(sizes[2]) + " values are larger than " +
               std::to_string(kMaxValuesPerImage);
    return {};
}

// The value of an 8-bit sample: a colour or grey sample's fraction of 255
// raised to the power 2.2 (linear light), an alpha sample's fraction as it is.
struct SampleValues {
    float colour[256];
    float alpha[256];
};

const SampleValues& sample_values() {
    static const SampleValues values = [] {
        SampleValues v{};
        for (int s = 0; s < 256; ++s) {
            v.colour[s] = static_cast<float>(std::pow(static_cast<double>(s / 255.0f), static_cast<double>(2.2f)));
            v.alpha[s] = s / 255.0f;
        }
        return v;
    }();
    return values;
}

// The values of decoded pixels, into `out`; with 2 or 4 channels the last
// is alpha.
void convert(const ko::images::Pixels& pixels, float* out) {
    const SampleValues& values = sample_values();
    const std::size_t channels = static_cast<std::size_t>(pixels.channels);
    const std::size_t count = static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height);
    const std::size_t colours = channels % 2 == 0 ? channels - 1 : channels;
    const unsigned char* in = pixels.data.get();
    for (std::size_t p = 0; p < count; ++p, in += channels, out += channels) {
        for (std::size_t k = 0; k < colours; ++k) out[k] = values.colour[in[k]];
        if (colours < channels) out[colours] = values.alpha[in[colours]];
    }
}

// One side resized from `from` to `to`: the resizer's contributors, the rows
// of its filter's window, and the steps of its set-up.
struct SideCost {
    int64_t contributors;
    int64_t window;
    int64_t steps;
};

SideCost side_cost(int64_t from, int64_t to) {
    if (to >= from) return {to + 8, 6, 0};
    // Shrinking: a window of 4 x from / to source pixels for each target pixel.
    const int64_t window = (4 * from + to - 1) / to + 2;
    return {from + window + 2, window, from * to};
}

// The steps of the set-up, or a refusal naming the sizes when it is out of
// the resizer's bounds.
int64_t resize_steps(const ko::images::Header& image, int64_t width, int64_t height, int64_t channels) {
    if (image.width == width && image.height == height) return 0;
    const SideCost across = side_cost(image.width, width);
    const SideCost down = side_cost(image.height, height);
    // Contributors of 8 bytes and 4 weights of 4 each side, a source row with
    // its margins, and target rows for the window of rows and 2 more.
    const int64_t bytes = (across.contributors + down.contributors) * 24 + across.contributors * channels * 4 +
                          width * channels * 4 * (down.window + 2);
    if (width > image.width * kMaxResizeScale || height > image.height * kMaxResizeScale || bytes > kMaxResizeBytes)
        throw std::invalid_argument(std::string(kWho) + ": an image of " + std::to_string(image.width) + " x " +
                                    std::to_string(image.height) + " pixels cannot be resized to " +
                                    std::to_string(width) + " x " + std::to_string(height) +
                                    " (the resizer takes scales of up to " + std::to_string(kMaxResizeScale) +
                                    " and " + std::to_string(kMaxResizeBytes) + " bytes of work space)");
    return across.steps + down.steps;
}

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
    if (record.images.empty()) return;
    const std::vector<float> appended = read_values(record);
    record.numeric.insert(record.numeric.end(), appended.begin(), appended.end());
}

namespace {

// The values of a record's images, read ahead of the chain's learning.
class read_images : public PreProcessor::read_ahead {
public:
    explicit read_images(std::vector<float> values) : values_(std::move(values)) {}
    void apply(input_data& record) override {
        record.numeric.insert(record.numeric.end(), values_.begin(), values_.end());
    }

private:
    std::vector<float> values_;
};

}  // namespace

std::unique_ptr<PreProcessor::read_ahead> ImageToNumeric::read_before(const input_data& record) const {
    if (record.images.empty()) return nullptr;
    return std::make_unique<read_images>(read_values(record));
}

std::vector<float> ImageToNumeric::read_values(const input_data& record) const {
    for (const std::string& bytes : record.images)
        if (bytes.empty()) throw std::runtime_error("No image data provided");
    try {
        // Every image's header and the resizes are checked before any is decoded.
        const auto headers = ko::images::inspect_record(record.images, image_sizes[2], kWho);
        int64_t steps = 0;
        for (const auto& header : headers)
            steps += resize_steps(header, image_sizes[0], image_sizes[1], image_sizes[2]);
        if (steps > kMaxResizeSteps)
            throw std::invalid_argument(std::string(kWho) + ": resizing the images of one record takes " +
                                        std::to_string(steps) +
                                        " set-up steps (source x target sides shrunk), more than the " +
                                        std::to_string(kMaxResizeSteps) + " a record may take");
        const auto n = static_cast<std::size_t>(values_per_image());
        std::vector<float> appended(n * headers.size());
        // Nothing below touches a Python object.
        ko::python::UnlockedWait unlocked;
        const ko::library_step in_library;
        int64_t decoded = 0;  // pixels since the last look for a request to stop
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (decoded >= ko::images::kWorkBetweenLooks) {
                ko::interruption_point();
                decoded = 0;
            }
            append_image(record.images[i], headers[i], appended.data() + i * n);
            decoded += headers[i].width * headers[i].height;
        }
        return appended;
    } catch (const ko::images::undecodable& e) {
        throw std::runtime_error(std::string("Failed to load image: ") + e.what());
    }
}

void ImageToNumeric::append_image(const std::string& bytes, const ko::images::Header& header, float* out) const {
    const int W = image_sizes[0], H = image_sizes[1], C = image_sizes[2];
    const auto n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * static_cast<std::size_t>(C);
    std::vector<float> interleaved;
    float* target = out;
    if (channel_first) {
        interleaved.assign(n, 0.0f);
        target = interleaved.data();
    }
    if (header.width == W && header.height == H) {
        convert(ko::images::decode(bytes, header, C), target);
    } else {
        std::vector<float> source(static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) *
                                  static_cast<std::size_t>(C));
        convert(ko::images::decode(bytes, header, C), source.data());
        if (stbir_resize_float(source.data(), static_cast<int>(header.width), static_cast<int>(header.height), 0,
                               target, W, H, 0, C) == 0)
            throw ko::images::undecodable("no memory to resize it");
    }
    if (!channel_first) return;
    const std::size_t plane = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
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
