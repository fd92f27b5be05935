#pragma once

// What each registered class supplies to the contract tests (contract_test.cpp):
// a sample, that is, instances to check and the records they learn from.
//
//     template <>
//     struct Sample<DDM> {
//         static constexpr std::string_view name = "DDM";          // its row of kStoredIds
//         static constexpr const char* variants[] = {"defaults"};  // settings the checks run over
//         static std::unique_ptr<DDM> make(std::size_t variant);   // a fresh instance of a variant
//         static float record(std::size_t variant, std::size_t i); // the i-th record of its stream
//         static constexpr std::size_t warm_up = 237;   // records learned before the checks
//         static constexpr std::size_t follow_up = 300; // further records, learned by both copies
//         // Models and preprocessors: records their entry refuses (wrong shape, bad label).
//         static std::vector<Refusal> refused(std::size_t variant);
//         // States that loading refuses, from a trained instance of variant 0.
//         static std::vector<BadState<DDM>> bad_states();
//     };
//
// A record is what the hierarchy learns from: an input_data for models and
// preprocessors, an Observation (label and output) for metrics, a value for
// drift detectors. A check that does not apply to a class is skipped with a
// reason the sample gives instead of what the check needs:
//     skip_refused            no refused() list;
//     skip_bad_states         no bad_states() list;
//     skip_reload_trained     a trained instance does not reload to the same bytes;
//     skip_goes_on_after_load a loaded instance does not go on exactly like its source.
// A class in a catalogue list without a sample does not compile.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogue/classes.hpp"
#include "common/input_data.hpp"
#include "output.pb.h"
#include "stb_image_write.h"

namespace ko::testing {

// The stored id of every class, by hierarchy and name: the ids of the
// classes of the engine and of those still to come. A sample names its row;
// the id a class computes from its member list must equal it.
struct StoredId {
    std::string_view hierarchy;
    std::string_view name;
    std::uint32_t id;
};

inline constexpr StoredId kStoredIds[] = {
    {"Model", "HalfSpaceTrees", 0xC8EBE842},
    {"Model", "HoeffdingTreeClassifier", 0xA5227BEE},
    {"Model", "HoeffdingTreeRegressor", 0x28FE1300},
    {"Model", "AMFClassifier", 0x63410B72},
    {"Model", "AMFRegressor", 0x02C54A7C},
    {"Model", "RandomCutForest", 0xBB333E60},
    {"Model", "MultinomialNB", 0x394F23DE},
    {"Model", "GaussianNB", 0x55D4492E},
    {"Model", "FFMRegressor", 0x37FCBD08},
    {"Model", "FFMClassifier", 0xA0B97ACE},
    {"Model", "MStream", 0x4E59A160},
    {"Model", "RandomUnderSampler", 0x033F0C28},
    {"Model", "RandomOverSampler", 0xA5BF9D3C},
    {"Model", "RandomSampler", 0xED54CDF6},
    {"Model", "SNARIMAX", 0x8A5C9278},
    {"Model", "OVR", 0x4B31A958},
    {"Model", "SGTClassifier", 0x9ED330D8},
    {"Model", "SGTRegressor", 0xF467D3D4},
    {"Model", "LeveragingBaggingClassifier", 0x38D4DD74},
    {"Model", "ONNXModel", 0x7CF91ED8},
    {"Model", "HeteroLeveragingBaggingClassifier", 0xF106F1CA},
    {"Model", "AdaBoostClassifier", 0x91BD8D6A},
    {"Model", "HeteroAdaBoostClassifier", 0x5F6433EC},
    {"Model", "BanditModelSelection", 0xF4DEDD36},
    {"Model", "PreProcessorModel", 0x5A6DEABA},
    {"Model", "EmbeddingModel", 0x067571EC},
    {"Model", "GaussianRandomProjection", 0x56CE66CC},
    {"Model", "SparseRandomProjection", 0xAEAF43FA},
    {"Model", "AdaptiveXGBoost", 0xA8C5460E},
    {"Model", "AdaptiveLGBM", 0x15014B2A},
    {"Model", "ONNModel", 0xACA17B64},
    {"Model", "NNModel", 0xD6D65586},
    {"Model", "ContextualBanditModelSelection", 0x3803FEDC},
    {"Model", "PythonModel", 0xCB23B104},
    {"Model", "LlamaEmbedding", 0xD65E1426},
    {"Model", "RestAPIClient", 0x4FE9E9A4},
    {"Model", "LlamaText", 0x861197DC},
    {"Model", "ClipEmbedding", 0xB57D5DF6},
    {"Model", "PythonEnsembleModel", 0xD62E6160},
    {"Model", "GRPCClient", 0x157EC7A2},

    {"PreProcessor", "Binary", 0xED019B3C},
    {"PreProcessor", "Frequency", 0x12C2C72E},
    {"PreProcessor", "MinMaxScaler", 0x62C0F968},
    {"PreProcessor", "NormalScaler", 0xC482C338},
    {"PreProcessor", "RobustScaler", 0xF860E158},
    {"PreProcessor", "Target", 0xEE65972C},
    {"PreProcessor", "Label", 0xEBF587E0},
    {"PreProcessor", "OneHot", 0x5C4615BA},
    {"PreProcessor", "PCA", 0xA49D49B0},
    {"PreProcessor", "LlamaPreprocessor", 0x3C141C6C},
    {"PreProcessor", "LlamaTextPreprocess", 0x369BCA0C},
    {"PreProcessor", "ImageToNumeric", 0x972DFA3E},
    {"PreProcessor", "ClipEmbeddingPreprocessor", 0x5E3B2CC2},

    {"BaseDrift", "ADWIN", 0x1C926470},
    {"BaseDrift", "DDM", 0x2895C8E8},
    {"BaseDrift", "EDDM", 0xDB4A0360},
    {"BaseDrift", "FHDDM", 0x0A39385E},
    {"BaseDrift", "HDDM_A", 0x8487110C},
    {"BaseDrift", "HDDM_W", 0x2C664EDC},

    {"Bandit", "EpsGreedy", 0x6EAEA7D8},
    {"Bandit", "GaussianTS", 0xA6D5BAC0},
    {"Bandit", "UCB", 0x56E7651A},

    {"Metric", "WindowedAccuracy", 0xF9034890},
    {"Metric", "WindowedRMSE", 0x4E224C10},
    {"Metric", "WindowedMAE", 0x3CD97710},
    {"Metric", "WindowedMSE", 0x7D54664C},
    {"Metric", "WindowedAUC", 0x89018B4E},

    {"ContextualBandit", "LinTS", 0xD3C1AACC},
    {"ContextualBandit", "LinUCB", 0xC2EEBCB8},
};

// A record a model or preprocessor must refuse, with std::invalid_argument,
// before anything changes: through learning, and where `on_predict` is set
// also through prediction (transform_one for a preprocessor).
struct Refusal {
    const char* what;
    input_data record;
    bool on_predict = true;
};

// One labelled prediction, as a metric is fed.
struct Observation {
    float label = 0.0f;
    output::Output output;
};

// A stored state that loading must refuse: `stored` turns a trained
// instance into such a buffer (usually by editing a member, then serialising).
template <class T>
struct BadState {
    const char* what;
    std::function<std::string(T&)> stored;
};

// Every class of a catalogue list needs a specialisation below.
template <class T>
struct Sample {
    static_assert(sizeof(T) == 0,
                  "this class is in a catalogue list but has no contract sample: "
                  "specialise ko::testing::Sample<T> in tests/cpp/contract_samples.hpp");
};

// ---- record makers ------------------------------------------------------------------------------

namespace samples {

inline float fraction(float x) { return x - std::floor(x); }

inline input_data numeric(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

inline input_data labelled(std::vector<float> values, std::vector<int64_t> categ, float label) {
    input_data r;
    r.numeric = std::move(values);
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

inline std::vector<std::pair<float, float>> unit_box(std::size_t n) { return {n, {0.0f, 1.0f}}; }

// A stream on which a tree with two numeric and two categorical fields grows
// a categorical split at the root and numeric splits below it: the label
// depends on the category and, for category 1, on the first value.
inline const std::vector<input_data>& mixed_stream() {
    static const std::vector<input_data> stream = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<input_data> out;
        for (int i = 0; i < 700; ++i) {
            const auto c = static_cast<int64_t>(rng() % 3);
            const float x0 = std::round(u(rng) * 20.0f) / 20.0f;
            const float x1 = u(rng);
            const float label = c == 0 ? 0.0f : c == 2 ? 1.0f : (x0 > 0.5f ? 1.0f : 0.0f);
            out.push_back(labelled({x0, x1}, {c, static_cast<int64_t>(rng() % 2)}, label));
        }
        return out;
    }();
    return stream;
}

// A 0/1 error stream whose rate rises after 150 values and falls after 437.
inline float error_indicator(std::size_t i) {
    const std::size_t threshold = i < 150 ? 3 : i < 437 ? 9 : 2;
    return static_cast<float>((i * 7919) % 13 < threshold);
}

}  // namespace samples

// ---- models -------------------------------------------------------------------------------------

template <>
struct Sample<HalfSpaceTrees> {
    static constexpr std::string_view name = "HalfSpaceTrees";
    static constexpr const char* variants[] = {"3 trees of height 3, window 5", "4 trees of height 0, window 3"};
    static std::unique_ptr<HalfSpaceTrees> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<HalfSpaceTrees>(3, 3, 5, samples::unit_box(3));
        return std::make_unique<HalfSpaceTrees>(4, 0, 3, samples::unit_box(3));
    }
    static input_data record(std::size_t, std::size_t i) {
        const auto x = static_cast<float>(i);
        return samples::numeric(
            {samples::fraction(0.07f * x), samples::fraction(0.61f - 0.05f * x), static_cast<float>(i % 4) * 0.25f});
    }
    static constexpr std::size_t warm_up = 13;
    static constexpr std::size_t follow_up = 20;  // four more windows
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::numeric({0.5f, 0.5f})}};
    }
    static std::vector<BadState<HalfSpaceTrees>> bad_states() {
        return {
            {"fewer trees than n_trees",
             [](HalfSpaceTrees& m) {
                 m.trees.pop_back();
                 return m.serialize();
             }},
            {"a node with one child",
             [](HalfSpaceTrees& m) {
                 m.trees[0]->right->left.reset();
                 return m.serialize();
             }},
            {"a test of a feature beyond the width",
             [](HalfSpaceTrees& m) {
                 m.trees[0]->left->feature = 3;
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HoeffdingTreeClassifier> {
    static constexpr std::string_view name = "HoeffdingTreeClassifier";
    static constexpr const char* variants[] = {"gini", "info_gain", "hellinger", "info_gain over 3 classes"};
    static std::unique_ptr<HoeffdingTreeClassifier> make(std::size_t variant) {
        const char* method = variant == 3 ? "info_gain" : variants[variant];
        return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 2, variant == 3 ? 3 : 2, "mc", method);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        input_data r = samples::mixed_stream()[i % samples::mixed_stream().size()];
        if (variant == 3 && i % 7 == 0) r.label = 2.0f;
        return r;
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 3 ? 3.0f : 2.0f;
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, classes), false},
            {"a negative label", samples::labelled({0.1f, 0.2f}, {0, 0}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
        };
    }
    static std::vector<BadState<HoeffdingTreeClassifier>> bad_states() {
        return {
            {"an unknown split method",
             [](HoeffdingTreeClassifier& t) {
                 t.split_method = "gain";
                 return t.serialize();
             }},
            {"a numeric split with one child",
             [](HoeffdingTreeClassifier& t) {
                 // The root splits on a category; find a numeric split below it.
                 for (auto& child : t.children)
                     if (!child.children.empty() && !child.split.is_categorical) {
                         child.children.pop_back();
                         break;
                     }
                 return t.serialize();
             }},
        };
    }
};

template <>
struct Sample<MStream> {
    static constexpr std::string_view name = "MStream";
    static constexpr const char* variants[] = {"2 rows of 64 buckets, 2 numeric and 2 categorical values",
                                               "1 row of 2 buckets, 1 numeric value, no categorical"};
    static std::unique_ptr<MStream> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<MStream>(2, 64, 0.5f, 2, 2);
        return std::make_unique<MStream>(1, 2, 0.8f, 1, 0);
    }
    // Three records per tick; a tick that goes back now and then.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        input_data r = variant == 0 ? samples::labelled({samples::fraction(0.37f * x), static_cast<float>(i % 3) * 0.5f},
                                                        {static_cast<int64_t>(i % 4), -static_cast<int64_t>(i % 7)}, 0.0f)
                                    : samples::numeric({samples::fraction(0.21f * x) * 3.0f - 1.0f});
        r.time_tick = static_cast<int32_t>(i / 3) - (i % 11 == 10 ? 2 : 0);
        return r;
    }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        if (variant == 1) return {{"no numeric value", samples::numeric({})}};
        return {{"one numeric value too few", samples::labelled({0.5f}, {1, 2}, 0.0f)},
                {"one categorical value too few", samples::labelled({0.5f, 0.5f}, {1}, 0.0f)}};
    }
    static std::vector<BadState<MStream>> bad_states() {
        return {
            {"one bucket",
             [](MStream& m) {
                 m.num_buckets = 1;
                 return m.serialize();
             }},
            {"a record table row of another width",
             [](MStream& m) {
                 m.total_records.counts[1].pop_back();
                 return m.serialize();
             }},
            {"a record table of another bit count",
             [](MStream& m) {
                 m.current_records.bit_count = 5;
                 return m.serialize();
             }},
            {"a numeric table too few",
             [](MStream& m) {
                 m.current_numeric.pop_back();
                 return m.serialize();
             }},
            {"a categorical table of fewer rows",
             [](MStream& m) {
                 m.total_categorical[0].num_rows = 1;
                 m.total_categorical[0].multipliers.pop_back();
                 m.total_categorical[0].offsets.pop_back();
                 m.total_categorical[0].counts.pop_back();
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<PreProcessorModel> {
    static constexpr std::string_view name = "PreProcessorModel";
    static constexpr const char* variants[] = {"MinMax -> HalfSpaceTrees",
                                               "MinMax -> HoeffdingTreeClassifier with a categorical field",
                                               "Normal -> HoeffdingTreeClassifier with a categorical field"};
    static std::unique_ptr<PreProcessorModel> make(std::size_t variant) {
        if (variant == 0)
            return std::make_unique<PreProcessorModel>(new HalfSpaceTrees(3, 3, 4, samples::unit_box(3)),
                                                       new MinMaxScaler(3));
        auto* tree = new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 3, 1, 2, "mc", "gini");
        if (variant == 1) return std::make_unique<PreProcessorModel>(tree, new MinMaxScaler(3));
        return std::make_unique<PreProcessorModel>(tree, new NormalScaler(3));
    }
    // Every field kind filled in; the spans of the numeric values keep growing.
    static input_data record(std::size_t, std::size_t i) {
        const auto c = static_cast<int64_t>(i % 3);
        const float a = static_cast<float>(i % 5);
        const float label = c == 0 ? 0.0f : c == 2 ? 1.0f : (a > 2.0f ? 1.0f : 0.0f);
        input_data r = samples::labelled({a, static_cast<float>(i % 3), 0.1f * static_cast<float>(i)}, {c}, label);
        r.text.emplace_back("t");
        r.key.push_back('k');
        return r;
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Values far outside what the scaler has seen: a scaler that learned
        // one of these before the child refused it would show in the bytes.
        std::vector<Refusal> out = {{"two of three numeric values", samples::labelled({-50.0f, 80.0f}, {1}, 0.0f)}};
        if (variant != 0) {
            out.push_back({"no categorical value", samples::labelled({-50.0f, 80.0f, 500.0f}, {}, 0.0f)});
            out.push_back({"a label one past the classes", samples::labelled({-50.0f, 80.0f, 500.0f}, {1}, 2.0f),
                           false});
        }
        return out;
    }
    static std::vector<BadState<PreProcessorModel>> bad_states() {
        return {{"a scaler whose output no longer fits the child", [](PreProcessorModel& m) {
                     // The scaler's output shape sits right before the model's own
                     // shape; its first count is the numeric width, 3.
                     std::string b = m.serialize();
                     b[b.size() - 40] = '\x02';
                     return b;
                 }}};
    }
};

// ---- preprocessors ------------------------------------------------------------------------------

namespace samples {

// Three numeric values per record, signs and spans varying; the first
// records are those of the scaler tests.
inline input_data scaler_record(std::size_t width, std::size_t i) {
    static const float first[][3] = {{1, -2, 0.5f}, {4, 8, 0.25f}, {-3, 2, 0.5f}, {2, 2, 9}};
    std::vector<float> values;
    if (i < 4) {
        values.assign(first[i], first[i] + 3);
    } else {
        const auto x = static_cast<float>(i);
        values = {static_cast<float>((i * 37) % 11) - 5.0f, 1.5f * static_cast<float>((i * 17) % 7) - 2.0f,
                  0.25f * fraction(0.31f * x) * x};
    }
    values.resize(width);
    return numeric(std::move(values));
}

// The two scalers learn from the same stream and refuse the same records.
template <class S>
struct Scaler {
    static constexpr const char* variants[] = {"3 features", "1 feature"};
    static std::unique_ptr<S> make(std::size_t variant) {
        return std::make_unique<S>(variant == 0 ? 3 : 1);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return scaler_record(variant == 0 ? 3 : 1, i);
    }
    static constexpr std::size_t warm_up = 4;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        return {{"one value more than the features",
                 numeric(variant == 0 ? std::vector<float>{1, 2, 3, 4} : std::vector<float>{100, -100})}};
    }
};

}  // namespace samples

template <>
struct Sample<MinMaxScaler> : samples::Scaler<MinMaxScaler> {
    static constexpr std::string_view name = "MinMaxScaler";
    static std::vector<BadState<MinMaxScaler>> bad_states() {
        return {{"statistics of different lengths", [](MinMaxScaler& s) {
                     s.ranges.pop_back();
                     return s.serialize();
                 }}};
    }
};

template <>
struct Sample<NormalScaler> : samples::Scaler<NormalScaler> {
    static constexpr std::string_view name = "NormalScaler";
    static std::vector<BadState<NormalScaler>> bad_states() {
        return {
            {"a negative count",
             [](NormalScaler& s) {
                 s.count = -3;
                 return s.serialize();
             }},
            {"statistics of different lengths",
             [](NormalScaler& s) {
                 s.m2.pop_back();
                 return s.serialize();
             }},
        };
    }
};

template <>
struct Sample<RobustScaler> : samples::Scaler<RobustScaler> {
    static constexpr std::string_view name = "RobustScaler";
    static constexpr std::size_t warm_up = 12;  // past the five samples that only fill the markers
    static std::vector<BadState<RobustScaler>> bad_states() {
        return {{"estimators for different numbers of features", [](RobustScaler& s) {
                     s.quartiles.medians.pop_back();
                     return s.serialize();
                 }}};
    }
};

namespace samples {

// A record of one numeric value and `fields` text fields whose categories
// come from a vocabulary that grows along the stream (the empty string among
// them); labels 0 .. 2.
inline input_data text_record(std::size_t fields, std::size_t i) {
    static const char* const words[] = {"red", "green", "", "blue", "cyan", "magenta", "olive", "teal", "navy"};
    input_data r = numeric({0.25f * static_cast<float>(i % 4)});
    for (std::size_t f = 0; f < fields; ++f) {
        const std::size_t known = std::min<std::size_t>(2 + i / 6, std::size(words));
        r.text.emplace_back(words[(i * (f + 2) + f) % known]);
    }
    r.label = static_cast<float>(i % 3);
    return r;
}

// The five encoders learn from the same stream and refuse the same records:
// two text fields with 3 and 2 declared categories, and one text field whose
// count the encoder leaves open.
template <class E>
struct Encoder {
    static constexpr const char* variants[] = {"two text fields of 3 and 2 categories",
                                               "text field count left open, one field of 4 categories"};
    static std::unique_ptr<E> make(std::size_t variant) {
        if (variant == 0) {
            // The output width: the record's one numeric value and the columns of both fields.
            const E probe({3, 2}, -1, 2);
            const auto width = static_cast<int32_t>(probe.output_shape({1, 0, 2, 0, 0.0f}).numeric);
            return std::make_unique<E>(std::vector<int32_t>{3, 2}, width, 2);
        }
        return std::make_unique<E>(std::vector<int32_t>{4}, -1, -1);
    }
    static input_data record(std::size_t variant, std::size_t i) { return text_record(variant == 0 ? 2 : 1, i); }
    static constexpr std::size_t warm_up = 30;
    static constexpr std::size_t follow_up = 25;
    static std::vector<Refusal> refused(std::size_t variant) {
        if (variant == 0) return {{"one text field of two", text_record(1, 40)}, {"three text fields", text_record(3, 40)}};
        return {{"more text fields than categories", text_record(2, 40)}};
    }
    // A trained encoder of variant 0 has a table per field.
    static BadState<E> table_too_few() {
        return {"a table too few", [](E& e) {
                    e.text_categories.push_back(5);
                    return e.serialize();
                }};
    }
};

}  // namespace samples

template <>
struct Sample<Label> : samples::Encoder<Label> {
    static constexpr std::string_view name = "Label";
    static std::vector<BadState<Label>> bad_states() { return {table_too_few()}; }
};

template <>
struct Sample<OneHot> : samples::Encoder<OneHot> {
    static constexpr std::string_view name = "OneHot";
    static std::vector<BadState<OneHot>> bad_states() {
        return {table_too_few(),
                {"a negative category count",
                 [](OneHot& e) {
                     e.text_categories[1] = -4;
                     return e.serialize();
                 }},
                {"more columns than a record may gain", [](OneHot& e) {
                     e.text_categories[0] = 1 << 30;
                     return e.serialize();
                 }}};
    }
};

template <>
struct Sample<Binary> : samples::Encoder<Binary> {
    static constexpr std::string_view name = "Binary";
    static std::vector<BadState<Binary>> bad_states() {
        return {table_too_few(), {"a negative category count", [](Binary& e) {
                                      e.text_categories[0] = -1;
                                      return e.serialize();
                                  }}};
    }
};

template <>
struct Sample<Frequency> : samples::Encoder<Frequency> {
    static constexpr std::string_view name = "Frequency";
    static std::vector<BadState<Frequency>> bad_states() {
        return {table_too_few(), {"a total too few", [](Frequency& e) {
                                      e.field_totals.pop_back();
                                      return e.serialize();
                                  }}};
    }
};

template <>
struct Sample<Target> : samples::Encoder<Target> {
    static constexpr std::string_view name = "Target";
    static std::vector<BadState<Target>> bad_states() { return {table_too_few()}; }
};

namespace samples {

// A w x h image of c channels as PNG bytes, its pixels a function of `seed`.
inline std::string encode_png(int w, int h, int c, std::size_t seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w * h * c));
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<unsigned char>((k * 53 + seed * 29) % 256);
    std::string out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        },
        &out, w, h, c, pixels.data(), w * c);
    return out;
}

// The same, made once: the checks decode many records.
inline const std::string& png_image(int w, int h, int c, std::size_t seed) {
    static std::map<std::tuple<int, int, int, std::size_t>, std::string> made;
    auto [it, fresh] = made.try_emplace({w, h, c, seed % 8});
    if (fresh) it->second = encode_png(w, h, c, seed % 8);
    return it->second;
}

}  // namespace samples

template <>
struct Sample<ImageToNumeric> {
    static constexpr std::string_view name = "ImageToNumeric";
    static constexpr const char* variants[] = {"2 x 2 x 3 interleaved, one image field after one numeric value",
                                               "3 x 2 x 1 channel-first, two image fields"};
    static std::unique_ptr<ImageToNumeric> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<ImageToNumeric>(std::vector<int32_t>{2, 2, 3}, 1, false, 13);
        return std::make_unique<ImageToNumeric>(std::vector<int32_t>{3, 2, 1}, 2, true, 12);
    }
    // Images of the configured size, grey, colour and with alpha, and every
    // fifth record one of another size (resized).
    static input_data record(std::size_t variant, std::size_t i) {
        input_data r;
        const bool other_size = i % 5 == 4;
        if (variant == 0) {
            r.numeric = {static_cast<float>(i)};
            r.images.push_back(samples::png_image(other_size ? 3 : 2, 2, 1 + static_cast<int>(i % 4), i));
        } else {
            r.images.push_back(samples::png_image(3, 2, 1, i));
            r.images.push_back(samples::png_image(other_size ? 4 : 3, other_size ? 1 : 2, 3, i + 7));
        }
        return r;
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 6;
    static std::vector<Refusal> refused(std::size_t variant) {
        input_data extra = record(variant, 1);
        extra.images.push_back(extra.images.front());
        return {{"one image field too many", extra}};
    }
    static std::vector<BadState<ImageToNumeric>> bad_states() {
        return {{"a channel count of 5", [](ImageToNumeric& p) {
                     p.image_sizes[2] = 5;
                     return p.serialize();
                 }},
                {"images of more values than allowed", [](ImageToNumeric& p) {
                     p.image_sizes = {1 << 12, 1 << 10, 2};
                     return p.serialize();
                 }},
                {"images larger than the output shape", [](ImageToNumeric& p) {
                     p.image_sizes = {3, 2, 3};
                     return p.serialize();
                 }}};
    }
};

template <>
struct Sample<PCA> {
    static constexpr std::string_view name = "PCA";
    static constexpr const char* variants[] = {"3 features, 2 components, no forgetting",
                                               "4 features, 4 components, forgetting 0.9"};
    static std::unique_ptr<PCA> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<PCA>(3, 2, 1.0f);
        return std::make_unique<PCA>(4, 4, 0.9f);
    }
    // Correlated features around a moving centre.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        const float a = samples::fraction(0.37f * x) - 0.5f;
        const float b = samples::fraction(0.61f * x + 0.2f) - 0.5f;
        std::vector<float> values = {a + 0.01f * x, 2.0f * a - b, 0.5f * b + 1.0f, a * b};
        values.resize(variant == 0 ? 3 : 4);
        return samples::numeric(std::move(values));
    }
    static constexpr std::size_t warm_up = 13;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        const std::size_t n = variant == 0 ? 3 : 4;
        return {{"one numeric value too few", samples::numeric(std::vector<float>(n - 1, 0.5f))},
                {"one numeric value too many", samples::numeric(std::vector<float>(n + 1, 0.5f))}};
    }
    static std::vector<BadState<PCA>> bad_states() {
        return {{"more components than features",
                 [](PCA& p) {
                     p.n_components = 4;
                     p.batch_size = 5;
                     return p.serialize();
                 }},
                {"a batch smaller than the components",
                 [](PCA& p) {
                     p.batch_size = 1;
                     return p.serialize();
                 }},
                {"a mean of another width",
                 [](PCA& p) {
                     p.mean.value = Eigen::RowVectorXf::Zero(2);
                     return p.serialize();
                 }},
                {"singular values for another number of components",
                 [](PCA& p) {
                     p.singular_values.value = Eigen::VectorXf::Ones(1);
                     return p.serialize();
                 }}};
    }
};

// ---- metrics ------------------------------------------------------------------------------------

namespace samples {

inline Observation scored(float label, float score) {
    Observation o;
    o.label = label;
    o.output.set_score(score);
    return o;
}

// Labels and scores of an averaging error metric.
inline Observation error_observation(std::size_t i) {
    return scored(0.5f * static_cast<float>(i % 5), static_cast<float>(i % 3) - 0.25f);
}

}  // namespace samples

template <>
struct Sample<ko::algo::metrics::WindowedAccuracy> {
    static constexpr std::string_view name = "WindowedAccuracy";
    static constexpr const char* variants[] = {"default"};
    static constexpr const char* skip_bad_states = "every stored count is usable";
    static std::unique_ptr<ko::algo::metrics::WindowedAccuracy> make(std::size_t) {
        return std::make_unique<ko::algo::metrics::WindowedAccuracy>();
    }
    // Three classes; the most probable one is right about every other time.
    static Observation record(std::size_t, std::size_t i) {
        Observation o;
        o.label = static_cast<float>(i % 3);
        const float p[] = {0.2f, 0.5f, 0.3f};
        for (std::size_t c = 0; c < 3; ++c) o.output.add_class_probabilities(p[(c + i / 2) % 3]);
        return o;
    }
    static constexpr std::size_t warm_up = 7;
    static constexpr std::size_t follow_up = 24;
};

namespace samples {

// The three windowed error metrics learn from the same stream.
template <class M>
struct ErrorMetric {
    static constexpr const char* variants[] = {"default"};
    static constexpr const char* skip_bad_states = "every stored count and sum is usable";
    static std::unique_ptr<M> make(std::size_t) { return std::make_unique<M>(); }
    static Observation record(std::size_t, std::size_t i) { return error_observation(i); }
    static constexpr std::size_t warm_up = 7;
    static constexpr std::size_t follow_up = 24;
};

}  // namespace samples

template <>
struct Sample<ko::algo::metrics::WindowedMAE> : samples::ErrorMetric<ko::algo::metrics::WindowedMAE> {
    static constexpr std::string_view name = "WindowedMAE";
};

template <>
struct Sample<ko::algo::metrics::WindowedMSE> : samples::ErrorMetric<ko::algo::metrics::WindowedMSE> {
    static constexpr std::string_view name = "WindowedMSE";
};

template <>
struct Sample<ko::algo::metrics::WindowedRMSE> : samples::ErrorMetric<ko::algo::metrics::WindowedRMSE> {
    static constexpr std::string_view name = "WindowedRMSE";
};

template <>
struct Sample<ko::algo::metrics::WindowedAUC> {
    static constexpr std::string_view name = "WindowedAUC";
    static constexpr const char* variants[] = {"window 1000", "window 3"};
    static constexpr const char* skip_bad_states = "every stored window size and count is usable";
    static constexpr const char* skip_reload_trained =
        "the window is not stored: a loaded metric restarts its positive count with it";
    static constexpr const char* skip_goes_on_after_load = "the window is not stored: a loaded metric starts empty";
    static std::unique_ptr<ko::algo::metrics::WindowedAUC> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<ko::algo::metrics::WindowedAUC>();
        return std::make_unique<ko::algo::metrics::WindowedAUC>(1, 3);
    }
    // Positives (one of them as 1.7) and negatives, scores with ties.
    static Observation record(std::size_t, std::size_t i) {
        const float label = i % 5 == 4 ? 1.7f : static_cast<float>(i % 2);
        return samples::scored(label, std::round(samples::fraction(0.37f * static_cast<float>(i)) * 8.0f) / 8.0f);
    }
    static constexpr std::size_t warm_up = 9;
    static constexpr std::size_t follow_up = 24;
};

// ---- drift detectors ----------------------------------------------------------------------------

template <>
struct Sample<ADWIN> {
    static constexpr std::string_view name = "ADWIN";
    static constexpr const char* variants[] = {"defaults", "delta 0.01, clock 8, 3 buckets", "one bucket per row"};
    static constexpr const char* skip_goes_on_after_load =
        "the histogram is not stored: a loaded detector starts a new one";
    static std::unique_ptr<ADWIN> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<ADWIN>();
        if (variant == 1) return std::make_unique<ADWIN>(0.01f, 8, 3, 4, 6);
        return std::make_unique<ADWIN>(0.002f, 1, 1, 0, 0);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
    static std::vector<BadState<ADWIN>> bad_states() {
        return {
            {"a clock of 0",
             [](ADWIN& a) {
                 a.clock = 0;
                 return a.serialize();
             }},
            {"no bucket per row",
             [](ADWIN& a) {
                 a.max_buckets = 0;
                 return a.serialize();
             }},
        };
    }
};

template <>
struct Sample<DDM> {
    static constexpr std::string_view name = "DDM";
    static constexpr const char* variants[] = {"defaults", "warm start 10"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<DDM> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<DDM>() : std::make_unique<DDM>(10);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<EDDM> {
    static constexpr std::string_view name = "EDDM";
    static constexpr const char* variants[] = {"defaults", "warm start 5"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<EDDM> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<EDDM>() : std::make_unique<EDDM>(5);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<FHDDM> {
    static constexpr std::string_view name = "FHDDM";
    static constexpr const char* variants[] = {"defaults", "window 25, short window 7", "window 3"};
    static std::unique_ptr<FHDDM> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<FHDDM>();
        if (variant == 1) return std::make_unique<FHDDM>(25, 1e-5f, 7);
        return std::make_unique<FHDDM>(3);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
    static std::vector<BadState<FHDDM>> bad_states() {
        return {{"a negative window size", [](FHDDM& f) {
                     f.window_size = -100;
                     return f.serialize();
                 }}};
    }
};

template <>
struct Sample<HDDM_A> {
    static constexpr std::string_view name = "HDDM_A";
    static constexpr const char* variants[] = {"defaults", "two-sided, confidences 0.01 and 0.05"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<HDDM_A> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<HDDM_A>() : std::make_unique<HDDM_A>(0.01f, 0.05f, true);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<HDDM_W> {
    static constexpr std::string_view name = "HDDM_W";
    static constexpr const char* variants[] = {"defaults", "two-sided, lambda 0.1"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<HDDM_W> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<HDDM_W>() : std::make_unique<HDDM_W>(0.01f, 0.05f, 0.1f, true);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

}  // namespace ko::testing
