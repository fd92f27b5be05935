#include "preprocess/family.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "google/protobuf/repeated_field.h"

using ko::factory::PreProcessorRequest;

namespace {

// Encoders whose width depends on each text field's category count need one
// count per text field.
const google::protobuf::RepeatedField<int32_t>& categories_per_text_field(const PreProcessorRequest& r) {
    const auto& categories = r.settings.text_categories();
    if (categories.size() < r.text_count())
        throw std::invalid_argument(r.name() + " needs one text_categories entry per text field (" +
                                    std::to_string(r.text_count()) + "), got " +
                                    std::to_string(categories.size()));
    return categories;
}

// Encoders whose width for a text field depends on its category count k:
// `width(k)` features for each field.
template <class Width>
void widen_per_categories(PreProcessorRequest& r, Width width) {
    const auto& categories = categories_per_text_field(r);
    std::vector<int64_t> widths;
    for (int i = 0; i < r.text_count(); ++i) widths.push_back(width(categories[i]));
    append_field_feature_names(r.layout, widths);
}

// Width x height x channels of one image; the product saturates past the
// widening limit so that absurd sizes are refused instead of overflowing.
int64_t values_per_image(const PreProcessorRequest& r) {
    const auto& sizes = r.settings.image_sizes();
    if (r.image_count() == 0) return 0;
    if (sizes.size() < 3)
        throw std::invalid_argument("ImageToNumeric needs image_sizes with width, height and channel count, got " +
                                    std::to_string(sizes.size()) + " entries");
    // An image of no pixels cannot be read: every record with an image would be refused.
    const char* names[] = {"width", "height"};
    for (int i = 0; i < 2; ++i)
        if (sizes[i] < 1)
            throw std::invalid_argument(std::string("ImageToNumeric image_sizes ") + names[i] +
                                        " must be at least 1, got " + std::to_string(sizes[i]));
    int64_t product = 1;
    for (int i = 0; i < 3; ++i) {
        if (__builtin_mul_overflow(product, int64_t{sizes[i]}, &product)) return kMaxNumericalFields + 1;
    }
    return product;
}

}  // namespace

using ko::families::preprocess;

std::unique_ptr<PreProcessor> preprocess::build_min_max(PreProcessorRequest& r) {
    return std::make_unique<MinMaxScaler>(r.numeric_count);
}

std::unique_ptr<PreProcessor> preprocess::build_normal(PreProcessorRequest& r) {
    return std::make_unique<NormalScaler>(r.numeric_count);
}

std::unique_ptr<PreProcessor> preprocess::build_robust(PreProcessorRequest& r) {
    return std::make_unique<RobustScaler>(r.numeric_count);
}

std::unique_ptr<PreProcessor> preprocess::build_label(PreProcessorRequest& r) {
    r.widen_per_text_field(1);
    return std::make_unique<Label>(r.text_categories(), r.widened_count(), r.text_count());
}

std::unique_ptr<PreProcessor> preprocess::build_one_hot(PreProcessorRequest& r) {
    widen_per_categories(r, [](int32_t k) { return int64_t{k} + 1; });
    return std::make_unique<OneHot>(r.text_categories(), r.widened_count(), r.text_count());
}

std::unique_ptr<PreProcessor> preprocess::build_target(PreProcessorRequest& r) {
    r.widen_per_text_field(1);
    return std::make_unique<Target>(r.text_categories(), r.widened_count(), r.text_count());
}

std::unique_ptr<PreProcessor> preprocess::build_frequency(PreProcessorRequest& r) {
    r.widen_per_text_field(1);
    return std::make_unique<Frequency>(r.text_categories(), r.widened_count(), r.text_count());
}

std::unique_ptr<PreProcessor> preprocess::build_binary(PreProcessorRequest& r) {
    widen_per_categories(r, [](int32_t k) { return binary_encoder_bits(k); });
    return std::make_unique<Binary>(r.text_categories(), r.widened_count(), r.text_count());
}

std::unique_ptr<PreProcessor> preprocess::build_image_to_numeric(PreProcessorRequest& r) {
    r.widen_per_image_field(values_per_image(r));
    const std::vector<int32_t> sizes(r.settings.image_sizes().begin(), r.settings.image_sizes().end());
    return std::make_unique<ImageToNumeric>(sizes, r.image_count(), r.settings.channel_first(), r.widened_count());
}

// A preprocessor in front of the model of the next entry, which is built for
// the layout the preprocessor widened.
std::unique_ptr<Model> preprocess::build_preprocessor_model(const ko::factory::ModelNode& node) {
    if (node.configs.size() == 1) throw std::runtime_error("PreProcessor must be followed by a model");
    const config::PreProcessorConfig& c = node.settings().preprocessor_config();
    config::InputConfig widened = node.input;
    std::unique_ptr<PreProcessor> preprocessor = node.preprocessor(c, widened);
    std::unique_ptr<Model> child = node.child(1, widened);
    // PreProcessorModel adopts both pointers at once, also when its constructor
    // throws; the storage is allocated before the pointers are released, so a
    // failed allocation leaks nothing either.
    return std::unique_ptr<Model>(new PreProcessorModel(child.release(), preprocessor.release()));
}
