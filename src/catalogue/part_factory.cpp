// The part factories: preprocessors (with the widening of the record layout
// by the features they add), windowed metrics, bandits and contextual bandits.
#include "catalogue/part_factory.hpp"

#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/families.hpp"
#include "common/diagnostics.hpp"
#include "common/metrics/metric.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "factory_support.hpp"
#include "preprocess/binary.hpp"
#include "preprocess/frequency.hpp"
#include "preprocess/image.hpp"
#include "preprocess/label.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/preprocessor.hpp"
#include "preprocess/robust.hpp"
#include "preprocess/target.hpp"
#if KOLVANE_WITH_LLAMA
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"
#endif

using ko::factory::not_available;

namespace {

// What a preprocessor row sees. `layout` is the caller's copy, widened in place.
struct PreProcessorRequest {
    const config::PreProcessorConfig& settings;
    int32_t numeric_count;
    config::InputConfig& layout;

    int text_count() const { return layout.textual_size(); }
    // The numerical width of the layout, after the row's names were appended.
    int32_t widened_count() const { return layout.numerical_size(); }
    std::vector<int32_t> text_categories() const {
        return {settings.text_categories().begin(), settings.text_categories().end()};
    }
    int image_count() const { return layout.imaginal_size(); }
    const std::string& name() const { return settings.preprocessor_name(); }
};

using PreProcessorBuilder = std::unique_ptr<PreProcessor> (*)(PreProcessorRequest&);

using F = ko::catalogue::Family;

struct PreProcessorRow {
    std::string_view name;
    F family;
    PreProcessorBuilder build;
};

// Encoders that turn each text field into a fixed number of features.
void append_per_text_field(PreProcessorRequest& r, int64_t features) {
    append_field_feature_names(r.layout, std::vector<int64_t>(r.text_count(), features));
}

void append_per_image_field(PreProcessorRequest& r, int64_t features) {
    append_field_feature_names(r.layout, std::vector<int64_t>(r.image_count(), features));
}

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

// Width x height x channels of one image; the product saturates past the
// widening limit so that absurd sizes are refused instead of overflowing.
int64_t values_per_image(const PreProcessorRequest& r) {
    const auto& sizes = r.settings.image_sizes();
    if (r.image_count() == 0) return 0;
    if (sizes.size() < 3)
        throw std::invalid_argument("ImageToNumeric needs image_sizes with width, height and channel count, got " +
                                    std::to_string(sizes.size()) + " entries");
    int64_t product = 1;
    for (int i = 0; i < 3; ++i) {
        if (__builtin_mul_overflow(product, int64_t{sizes[i]}, &product))
            return kMaxNumericalFields + 1;
    }
    return product;
}

constexpr PreProcessorRow kPreProcessors[] = {
    {"MinMax", F::preprocess, [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         return std::make_unique<MinMaxScaler>(r.numeric_count);
     }},
    {"Normal", F::preprocess, [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         return std::make_unique<NormalScaler>(r.numeric_count);
     }},
    {"Robust", F::preprocess, [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         return std::make_unique<RobustScaler>(r.numeric_count);
     }},
#if KOLVANE_WITH_LLAMA
    {"LlamaTextPreprocess", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         return std::make_unique<LlamaTextPreprocess>(r.settings.gguf_model_id());
     }},
    // The projector's vector is 576 values wide per image field (see
    // ClipEmbeddingInternal); a projector of another width is refused at the
    // first record.
    {"ClipEmbeddingPreprocessor", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_image_field(r, ClipEmbeddingPreprocessor::kValuesPerImage);
         return std::make_unique<ClipEmbeddingPreprocessor>(r.settings.gguf_model_id());
     }},
    // 384 values per text field, the width of the usual sentence-embedding
    // models; a model of another width does not fit the child and is refused
    // when the two are joined.
    {"LlamaCpp", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_text_field(r, 384);
         const std::string model_id =
             ko::factory::text_model_or_default(r.settings.gguf_model_id(), "PreProcessor.LlamaCpp");
         return std::make_unique<LlamaPreprocessor>(model_id, r.settings.max_tokens_per_input(), r.text_count(),
                                                    r.numeric_count);
     }},
#else
    {"LlamaTextPreprocess", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> { not_available(r.name()); }},
    {"ClipEmbeddingPreprocessor", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> { not_available(r.name()); }},
    {"LlamaCpp", F::llama,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> { not_available(r.name()); }},
#endif
    {"Label", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_text_field(r, 1);
         return std::make_unique<Label>(r.text_categories(), r.widened_count(), r.text_count());
     }},
    {"OneHot", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         const auto& categories = categories_per_text_field(r);
         std::vector<int64_t> widths;
         for (int i = 0; i < r.text_count(); ++i) widths.push_back(int64_t{categories[i]} + 1);  // k + 1
         append_field_feature_names(r.layout, widths);
         return std::make_unique<OneHot>(r.text_categories(), r.widened_count(), r.text_count());
     }},
    {"Target", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_text_field(r, 1);
         return std::make_unique<Target>(r.text_categories(), r.widened_count(), r.text_count());
     }},
    {"Frequency", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_text_field(r, 1);
         return std::make_unique<Frequency>(r.text_categories(), r.widened_count(), r.text_count());
     }},
    {"Binary", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         const auto& categories = categories_per_text_field(r);
         std::vector<int64_t> widths;
         for (int i = 0; i < r.text_count(); ++i) widths.push_back(binary_encoder_bits(categories[i]));
         append_field_feature_names(r.layout, widths);
         return std::make_unique<Binary>(r.text_categories(), r.widened_count(), r.text_count());
     }},
    {"ImageToNumeric", F::preprocess,
     [](PreProcessorRequest& r) -> std::unique_ptr<PreProcessor> {
         append_per_image_field(r, values_per_image(r));
         const std::vector<int32_t> sizes(r.settings.image_sizes().begin(), r.settings.image_sizes().end());
         return std::make_unique<ImageToNumeric>(sizes, r.image_count(), r.settings.channel_first(),
                                                 r.widened_count());
     }},
};

constexpr auto kPreProcessorFamilies = [] {
    std::array<ko::catalogue::RowFamily, std::size(kPreProcessors)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {kPreProcessors[i].name, kPreProcessors[i].family};
    return rows;
}();

}  // namespace

std::span<const ko::catalogue::RowFamily> ko::catalogue::preprocessor_rows() { return kPreProcessorFamilies; }

std::unique_ptr<PreProcessor> createPreProcessorFromConfig(const config::PreProcessorConfig& settings,
                                                           int32_t numeric_count, int32_t /*image_count*/,
                                                           config::InputConfig& layout) {
    PreProcessorRequest request{settings, numeric_count, layout};
    for (const PreProcessorRow& row : kPreProcessors) {
        if (row.name != settings.preprocessor_name()) continue;
        ko::factory::require_built(row.family, row.name);
        return row.build(request);
    }
    ko::diag::line(ko::diag::Channel::err, "Preprocessor not implemented: " + settings.preprocessor_name());
    return nullptr;
}

ko::algo::metrics::Metric* createMetricFromConfig(std::string_view metric_name) {
    using namespace ko::algo::metrics;
    if (metric_name == "WindowedAUC") return new WindowedAUC();
    if (metric_name == "WindowedMAE") return new WindowedMAE();
    if (metric_name == "WindowedAccuracy") return new WindowedAccuracy();
    if (metric_name == "WindowedMSE") return new WindowedMSE();
    if (metric_name == "WindowedRMSE") return new WindowedRMSE();
    throw std::runtime_error("invalid metric");
}

Bandit* createBanditFromConfig(int32_t n_arms, std::string_view name) {
    if (name == "EpsGreedy") return new EpsGreedy(0.5f, n_arms);
    if (name == "UCB") return new UCB(n_arms);
    if (name == "GaussianTS") return new GaussianTS(n_arms);
    throw std::runtime_error("invalid bandit: " + std::string(name));
}

ContextualBandit* createContextualBanditFromConfig(int32_t n_arms, int32_t n_features, std::string_view name) {
    if (name == "LinTS") return new LinTS(0.5f, n_arms, n_features);
    if (name == "LinUCB") return new LinUCB(0.5f, n_arms, n_features);
    return nullptr;
}
