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
//     skip_goes_on_after_load a loaded instance does not go on exactly like its source;
//     skip_use_after_damage   damaged states are loaded and saved but not driven;
//     skip_damaged_buffers    damaged states are not loaded at all: loading builds more
//                             than the stored members (an engine read from a file the
//                             state names, a user's Python object), so damaged buffers
//                             fail there with that engine's own errors.
// A class that draws from the C library's process-wide generator declares
// `static constexpr bool draws_from_c_rand = true;`: where two copies learn
// side by side, the generator is seeded alike before each copy learns.
// A class in a catalogue list without a sample does not compile.

#include <cmath>
#include <limits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "algorithms/naive_bayes/class_scores.hpp"
#include "catalogue/classes.hpp"
#include "loopback_servers.hpp"
#if KOLVANE_WITH_PYTHON_MODELS
#include "python_bindings.hpp"
#endif
#include "common/input_data.hpp"
#include "output.pb.h"
#include "stb_image_write.h"
#if KOLVANE_WITH_LLAMA
#include "llama_models.hpp"
#endif
#if KOLVANE_WITH_ONNXRUNTIME
#include "onnx_models.hpp"
#endif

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

// One reward for one arm, as a bandit is fed.
struct ArmReward {
    int32_t arm = 0;
    float reward = 0.0f;
};

// One reward in one context, with the contexts of every arm, as a contextual
// bandit is fed.
struct ContextStep {
    std::vector<std::vector<float>> contexts;
    int32_t arm = 0;
    float reward = 0.0f;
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
            {"a leaf above the configured height",
             [](HalfSpaceTrees& m) {
                 m.trees[1]->left->left.reset();
                 m.trees[1]->left->right.reset();
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HoeffdingTreeClassifier> {
    static constexpr std::string_view name = "HoeffdingTreeClassifier";
    static constexpr const char* variants[] = {"gini",
                                               "info_gain",
                                               "hellinger",
                                               "info_gain over 3 classes",
                                               "gini over huge and infinite values",
                                               "info_gain over 300 classes, labels far apart"};
    static int32_t classes(std::size_t variant) { return variant == 3 ? 3 : variant == 5 ? 300 : 2; }
    static std::unique_ptr<HoeffdingTreeClassifier> make(std::size_t variant) {
        const char* method = variant == 0 || variant == 4 ? "gini" : variant == 2 ? "hellinger" : "info_gain";
        return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 2, classes(variant), "mc", method);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        input_data r = samples::mixed_stream()[i % samples::mixed_stream().size()];
        if (variant == 3 && i % 7 == 0) r.label = 2.0f;
        if (variant == 4) {
            // The second field holds values whose midpoints overflow, and infinities.
            static constexpr float kValues[] = {3e38f, -INFINITY, 2.5e38f, INFINITY, -3e38f, 3.4e38f};
            r.numeric[1] = kValues[(i * 7 + static_cast<std::size_t>(r.label)) % 6];
        }
        if (variant == 5) r.label += static_cast<float>(97 * (i % 3));  // labels 0, 1, 97, 98, 194, 195
        return r;
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    static std::vector<Refusal> refused(std::size_t variant) {
        const auto classes = static_cast<float>(Sample::classes(variant));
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

namespace samples {

// The mixed stream with real labels: a level per category, a step in the
// first value for category 1, and a little of the second value as noise.
inline input_data regression_record(std::size_t i) {
    input_data r = mixed_stream()[i % mixed_stream().size()];
    const int64_t c = r.categ[0];
    const float level = c == 0 ? 0.5f : c == 2 ? 3.0f : (r.numeric[0] > 0.5f ? 2.0f : -1.0f);
    r.label = level + 0.25f * r.numeric[1];
    return r;
}

}  // namespace samples

template <>
struct Sample<HoeffdingTreeRegressor> {
    static constexpr std::string_view name = "HoeffdingTreeRegressor";
    static constexpr const char* variants[] = {"delta 0.5, grace 10", "delta 0.01, tau 1, grace 25"};
    static std::unique_ptr<HoeffdingTreeRegressor> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<HoeffdingTreeRegressor>(0.5f, 0.05f, 10, 2, 2, "mean");
        return std::make_unique<HoeffdingTreeRegressor>(0.01f, 1.0f, 25, 2, 2, "mean");
    }
    static input_data record(std::size_t, std::size_t i) { return samples::regression_record(i); }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 1.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, -INFINITY), false},
        };
    }
    static std::vector<BadState<HoeffdingTreeRegressor>> bad_states() {
        return {
            {"a numeric split with one child",
             [](HoeffdingTreeRegressor& t) {
                 for (auto& child : t.children)
                     if (!child.children.empty() && !child.split.is_categorical) {
                         child.children.pop_back();
                         break;
                     }
                 return t.serialize();
             }},
            {"a categorical split that names a missing child",
             [](HoeffdingTreeRegressor& t) {
                 t.categ_split_to_child[99] = static_cast<int64_t>(t.children.size());
                 return t.serialize();
             }},
            {"statistics of fewer fields than the counts",
             [](HoeffdingTreeRegressor& t) {
                 t.numeric_stats.pop_back();
                 return t.serialize();
             }},
        };
    }
};

namespace samples {

// Both stochastic gradient trees learn two numeric and two categorical fields.
template <class Tree>
struct GradientTree {
    static constexpr const char* variants[] = {"delta 0.5, grace 10, lambda 0.1", "delta 0.9, grace 1, gamma 0.5"};
    static std::unique_ptr<Tree> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<Tree>(2, 2, 0.5f, 10, 0.1f, 0.0f, std::vector<int32_t>{}, 0.0f, true);
        return std::make_unique<Tree>(2, 2, 0.9f, 1, 0.0f, 0.5f, std::vector<int32_t>{}, 0.0f, true);
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 300;
    static std::vector<BadState<Tree>> bad_states() {
        return {
            {"a numeric split with one child",
             [](Tree& t) {
                 // The first numeric split node, searched breadth first.
                 std::vector<Tree*> pending{&t};
                 for (std::size_t i = 0; i < pending.size(); ++i) {
                     Tree* n = pending[i];
                     if (!n->children.empty() && !n->split.is_categorical) {
                         n->children.pop_back();
                         break;
                     }
                     for (auto& c : n->children) pending.push_back(c.get());
                 }
                 return t.serialize();
             }},
            {"a missing child",
             [](Tree& t) {
                 t.children.back().reset();
                 return t.serialize();
             }},
            {"a NaN value among the numeric statistics",
             [](Tree& t) {
                 // An ordered map takes a NaN key only when it is empty.
                 t.numeric_stats[1].clear();
                 t.numeric_stats[1][std::nanf("")] = GradHessStats{};
                 return t.serialize();
             }},
        };
    }
};

}  // namespace samples

template <>
struct Sample<SGTClassifier> : samples::GradientTree<SGTClassifier> {
    static constexpr std::string_view name = "SGTClassifier";
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
            {"a negative label", samples::labelled({0.1f, 0.2f}, {0, 0}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
        };
    }
};

template <>
struct Sample<SGTRegressor> : samples::GradientTree<SGTRegressor> {
    static constexpr std::string_view name = "SGTRegressor";
    static input_data record(std::size_t, std::size_t i) { return samples::regression_record(i); }
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 1.0f)},
            {"one of two categorical values", samples::labelled({0.1f, 0.2f}, {1}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, INFINITY), false},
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

template <>
struct Sample<RandomCutForest> {
    static constexpr std::string_view name = "RandomCutForest";
    static constexpr bool draws_from_c_rand = true;
    static constexpr const char* variants[] = {
        "4 trees of 16 points over 3 features, decaying, ready at 4",
        "2 trees of 4 points over 1 feature of 3 values, ready at once",
        "3 trees of 8 points over a coarse 2-feature grid, uniform reservoir",
    };
    // Seeds the generator, so that a variant trains to the same state every time.
    static std::unique_ptr<RandomCutForest> make(std::size_t variant) {
        std::srand(static_cast<unsigned>(variant) + 11u);
        if (variant == 0) return std::make_unique<RandomCutForest>(3, 0.05f, 4, -1, 16);
        if (variant == 1) return std::make_unique<RandomCutForest>(1, 0.0f, 2, 0, 4);
        return std::make_unique<RandomCutForest>(2, 0.0f, 3, 2, 8);
    }
    // Variants 1 and 2 repeat points, so leaves gather mass.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        if (variant == 0)
            return samples::numeric({samples::fraction(0.37f * x), samples::fraction(0.61f - 0.13f * x),
                                     static_cast<float>(i % 5) * 0.2f});
        if (variant == 1) return samples::numeric({static_cast<float>(i % 3)});
        return samples::numeric(
            {std::round(samples::fraction(0.29f * x) * 4.0f) * 0.25f, static_cast<float>(i % 4) * 0.5f});
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) {
        const std::size_t width = variant == 0 ? 3 : variant == 1 ? 1 : 2;
        return {{"one numeric value too many", samples::numeric(std::vector<float>(width + 1, 0.5f))},
                {"no numeric value", samples::numeric({})}};
    }
    // Variant 0 after its warm-up: every tree has an internal root.
    static std::vector<BadState<RandomCutForest>> bad_states() {
        auto first_tree = [](RandomCutForest& m) -> RandomCutTree& { return *m.components[0]->tree; };
        return {
            {"fewer trees than number_of_trees",
             [](RandomCutForest& m) {
                 m.components.pop_back();
                 return m.serialize();
             }},
            {"a reference count the samplers do not hold",
             [](RandomCutForest& m) {
                 ++m.point_store->refCount[static_cast<std::size_t>(*m.components[0]->sampler->begin())];
                 return m.serialize();
             }},
            {"a live point without a slot",
             [](RandomCutForest& m) {
                 m.point_store->locationList[static_cast<std::size_t>(*m.components[0]->sampler->begin())] = -1;
                 return m.serialize();
             }},
            {"a store that adds more points than the forest learned",
             [](RandomCutForest& m) {
                 ++m.point_store->addCount;
                 return m.serialize();
             }},
            {"a leaf heavier than its sampler's count",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 ++tree.nodeStore.leafMass[*m.components[0]->sampler->begin()];
                 return m.serialize();
             }},
            {"a node that is its own child",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.leftIndex[static_cast<std::size_t>(tree.root)] = tree.root;
                 return m.serialize();
             }},
            {"a cut dimension beyond the width",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.cutDimension[static_cast<std::size_t>(tree.root)] = 3;
                 return m.serialize();
             }},
            {"an internal mass that is not the sum below",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.increaseMassOfInternalNode(tree.root);
                 return m.serialize();
             }},
            {"a node in use among the free ones",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.freeNodes.releaseIndex(tree.root);
                 return m.serialize();
             }},
            {"a sampler larger than its capacity",
             [](RandomCutForest& m) {
                 m.components[1]->sampler->size = 17;
                 return m.serialize();
             }},
        };
    }
};

namespace samples {

// The two factorization machines learn from the same three features; the
// classifier's labels are 0 and 1, the regressor's their sum plus a product.
template <class M>
struct FactorizationMachine {
    static constexpr const char* variants[] = {"3 features, 4 factors", "3 features, no factor",
                                               "1 feature, 2 factors"};
    static std::size_t width(std::size_t variant) { return variant == 2 ? 1 : 3; }
    static std::unique_ptr<M> make(std::size_t variant) {
        const int32_t factors = variant == 0 ? 4 : variant == 1 ? 0 : 2;
        return std::make_unique<M>(static_cast<int32_t>(width(variant)), factors, 0.001f, 0.01f, 0.001f, 0.01f,
                                   0.1f, 0.05f, 5.0f, 1);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        std::vector<float> values = {fraction(0.37f * x), fraction(0.61f * x + 0.2f), static_cast<float>(i % 4) * 0.25f};
        values.resize(width(variant));
        float label = values[0] + values.back() + 2.0f * values[0] * values.back();
        if constexpr (std::is_same_v<M, FFMClassifier>) label = label > 1.0f ? 1.0f : 0.0f;
        return labelled(std::move(values), {static_cast<int64_t>(i % 3)}, label);
    }
    static constexpr std::size_t warm_up = 50;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        std::vector<Refusal> out = {
            {"one numeric value more than the width", labelled(std::vector<float>(width(variant) + 1, 0.5f), {}, 0.0f)},
            {"no numeric value", labelled({}, {}, 0.0f)}};
        if constexpr (std::is_same_v<M, FFMClassifier>) {
            out.push_back({"a NaN label", labelled(std::vector<float>(width(variant), 0.5f), {}, std::nanf("")), false});
            out.push_back({"an infinite label", labelled(std::vector<float>(width(variant), 0.5f), {}, -INFINITY),
                           false});
            out.push_back({"a label of 2", labelled(std::vector<float>(width(variant), 0.5f), {}, 2.0f), false});
            out.push_back({"a label of -1", labelled(std::vector<float>(width(variant), 0.5f), {}, -1.0f), false});
        }
        return out;
    }
    static std::vector<BadState<M>> bad_states() {
        return {
            {"fewer weights than the width",
             [](M& m) {
                 m.engine.weights.pop_back();
                 return m.serialize();
             }},
            {"latent vectors shorter than n_factors",
             [](M& m) {
                 ++m.engine.n_factors;
                 return m.serialize();
             }},
            {"a numeric count other than the width",
             [](M& m) {
                 // The shape is the last member: its numeric count opens the last 20 bytes.
                 std::string b = m.serialize();
                 b[b.size() - 20] = '\x07';
                 return b;
             }},
        };
    }
};

// Categorical records for the naive Bayes classifiers: values of two fields,
// the label following the first and, for the third class, the second.
inline input_data categorical_record(std::size_t fields, int32_t classes, std::size_t i) {
    const auto a = static_cast<int64_t>((i * 7) % 5);
    const auto b = static_cast<int64_t>((i * 3) % 4) + 10;
    float label = a < 2 ? 0.0f : 1.0f;
    if (classes > 2 && b == 12) label = 2.0f;
    std::vector<int64_t> values = {a, b};
    values.resize(fields);
    return labelled({static_cast<float>(i)}, std::move(values), label);
}

template <class M>
struct NaiveBayes {
    static constexpr const char* variants[] = {"2 classes, 2 fields", "3 classes, 1 field"};
    static input_data record(std::size_t variant, std::size_t i) {
        return categorical_record(variant == 0 ? 2 : 1, variant == 0 ? 2 : 3, i);
    }
    static constexpr std::size_t warm_up = 40;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 0 ? 2.0f : 3.0f;
        const std::vector<int64_t> ok = variant == 0 ? std::vector<int64_t>{1, 10} : std::vector<int64_t>{1};
        return {
            {"one categorical value more than the fields", labelled({}, {1, 10, 11}, 0.0f)},
            {"no categorical value", labelled({}, {}, 0.0f)},
            {"a label one past the classes", labelled({}, ok, classes), false},
            {"a label of -1", labelled({}, ok, -1.0f), false},
            {"a NaN label", labelled({}, ok, std::nanf("")), false},
            {"an infinite label", labelled({}, ok, INFINITY), false},
        };
    }
};

}  // namespace samples

template <>
struct Sample<FFMClassifier> : samples::FactorizationMachine<FFMClassifier> {
    static constexpr std::string_view name = "FFMClassifier";
};

template <>
struct Sample<FFMRegressor> : samples::FactorizationMachine<FFMRegressor> {
    static constexpr std::string_view name = "FFMRegressor";
};

template <>
struct Sample<MultinomialNB> : samples::NaiveBayes<MultinomialNB> {
    static constexpr std::string_view name = "MultinomialNB";
    static std::unique_ptr<MultinomialNB> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<MultinomialNB>(1.0f, 2, 2) : std::make_unique<MultinomialNB>(0.5f, 3, 1);
    }
    static std::vector<BadState<MultinomialNB>> bad_states() {
        return {
            {"no class",
             [](MultinomialNB& m) {
                 m.n_classes = 0;
                 m.class_counts.clear();
                 for (auto& [key, counts] : m.category_counts) counts.clear();
                 return m.serialize();
             }},
            {"a class count missing",
             [](MultinomialNB& m) {
                 m.class_counts.pop_back();
                 return m.serialize();
             }},
            {"a count row missing a class",
             [](MultinomialNB& m) {
                 m.category_counts.begin()->second.pop_back();
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<GaussianNB> : samples::NaiveBayes<GaussianNB> {
    static constexpr std::string_view name = "GaussianNB";
    static std::unique_ptr<GaussianNB> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<GaussianNB>(2, 2) : std::make_unique<GaussianNB>(3, 1);
    }
    static std::vector<BadState<GaussianNB>> bad_states() {
        return {
            {"more classes than can be built",
             [](GaussianNB& m) {
                 m.n_classes = ko::nb::kMaxClasses + 1;
                 return m.serialize();
             }},
            {"a class count missing",
             [](GaussianNB& m) {
                 m.class_counts.pop_back();
                 return m.serialize();
             }},
            {"a statistics row missing a class",
             [](GaussianNB& m) {
                 m.category_stats.begin()->second.pop_back();
                 return m.serialize();
             }},
        };
    }
};

namespace samples {

// Three numeric values per record; the class follows the first two values,
// the regression label a noisy line through them.
inline input_data forest_record(std::size_t i, int32_t classes, bool regression) {
    const auto x = static_cast<float>(i);
    const float a = fraction(0.37f * x + 0.05f);
    const float b = fraction(0.71f * x + 0.2f);
    const float c = static_cast<float>(i % 5) * 0.25f;
    float label = 0.0f;
    if (regression)
        label = 2.0f * a - b + 0.1f * fraction(0.13f * x);
    else
        label = classes == 3 ? (a > 0.6f ? 2.0f : a + b > 0.8f ? 1.0f : 0.0f) : (a + b > 1.0f ? 1.0f : 0.0f);
    return labelled({a, b, c}, {}, label);
}

// Stored states both forests refuse; `Forest` is either.
template <class Forest>
std::vector<BadState<Forest>> forest_bad_states() {
    // The root of the first tree, a branch once the sample's warm-up is learned.
    const auto branch = [](Forest& f) -> auto& { return *f.trees[0]->root; };
    return {
        {"fewer trees than n_estimators",
         [](Forest& f) {
             f.trees.pop_back();
             return f.serialize();
         }},
        {"a missing tree",
         [](Forest& f) {
             f.trees[1].reset();
             return f.serialize();
         }},
        {"a branch with one child",
         [branch](Forest& f) {
             branch(f).children[1].reset();
             return f.serialize();
         }},
        {"a leaf with children",
         [branch](Forest& f) {
             branch(f).is_leaf = true;
             return f.serialize();
         }},
        {"a split on a feature beyond the width",
         [branch](Forest& f) {
             branch(f).split_info.feature = 3;
             return f.serialize();
         }},
        {"a box of another width",
         [branch](Forest& f) {
             branch(f).children[0]->range.pop_back();
             return f.serialize();
         }},
    };
}

}  // namespace samples

// A loaded forest restarts its engine at the standard seed, so it grows
// differently from the forest it was saved from.
template <>
struct Sample<AMFClassifier> {
    static constexpr std::string_view name = "AMFClassifier";
    static constexpr const char* variants[] = {"3 trees, aggregation, dirichlet 0.5",
                                               "2 trees, 3 classes, leaf predictions, pure nodes split"};
    static std::unique_ptr<AMFClassifier> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<AMFClassifier>(3, 2, 3, 1.0f, true, 0.5f, false, 11);
        return std::make_unique<AMFClassifier>(3, 3, 2, 0.5f, false, 0.1f, true, 12);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return samples::forest_record(i, variant == 0 ? 2 : 3, false);
    }
    static constexpr std::size_t warm_up = 150;
    static constexpr std::size_t follow_up = 60;
    static constexpr const char* skip_goes_on_after_load = "a loaded forest restarts its engine at seed 5489";
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 0 ? 2.0f : 3.0f;
        return {
            {"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"four numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.0f)},
            {"a label one past the classes", samples::labelled({0.1f, 0.2f, 0.3f}, {}, classes), false},
            {"a label of -1", samples::labelled({0.1f, 0.2f, 0.3f}, {}, -1.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f, 0.3f}, {}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f, 0.3f}, {}, -INFINITY), false},
        };
    }
    static std::vector<BadState<AMFClassifier>> bad_states() {
        auto out = samples::forest_bad_states<AMFClassifier>();
        out.push_back({"class counts of another length", [](AMFClassifier& f) {
                           f.trees[0]->root->counts.push_back(0);
                           return f.serialize();
                       }});
        out.push_back({"one class", [](AMFClassifier& f) {
                           f.opts.n_classes = 1;
                           for (auto& tree : f.trees)
                               ko::persist::for_each_node(*tree->root, [](auto& n) { n.counts.resize(1); });
                           return f.serialize();
                       }});
        return out;
    }
};

#if KOLVANE_WITH_XGBOOST || KOLVANE_WITH_LIGHTGBM
namespace samples {

// The windowed boosters: windows of 8 doubling to 32 with drift detection and
// an early swap of boosters, and 3 classes in windows of 12 that refresh (or
// refit) their trees.
template <class B>
struct WindowedBooster {
    static constexpr const char* variants[] = {"2 classes, windows 8 to 32, swap at batch 3, drift",
                                               "3 classes, windows of 50, trees updated"};
    static std::unique_ptr<B> make(std::size_t variant) {
        if constexpr (std::is_constructible_v<B, int, int, float, int, int, int, int, int, bool, bool, int, float>) {
            if (variant == 0) return std::make_unique<B>(2, 3, 0.3f, 3, 32, 8, 3, 1, true, false, 2, 0.0f);
            return std::make_unique<B>(3, 3, 0.5f, 2, 50, 0, 50, 2, false, true, 1, 0.5f);
        } else {
            if (variant == 0) return std::make_unique<B>(2, 3, 0.3f, 3, 32, 8, 3, 1, true, false, 2);
            return std::make_unique<B>(3, 3, 0.5f, 2, 50, 0, 50, 2, false, true, 1);
        }
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return forest_record(i, variant == 0 ? 2 : 3, false);
    }
    static constexpr std::size_t warm_up = 110;
    static constexpr std::size_t follow_up = 50;
    // Checked without drift detection in boosters_test.cpp.
    static constexpr const char* skip_goes_on_after_load =
        "an ADWIN's window is not stored: a loaded detector starts with an empty window";
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 0 ? 2.0f : 3.0f;
        return {
            {"two of three numeric values", labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"four numeric values", labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.0f)},
            {"a label one past the classes", labelled({0.1f, 0.2f, 0.3f}, {}, classes), false},
            {"a label of -1", labelled({0.1f, 0.2f, 0.3f}, {}, -1.0f), false},
            {"a fractional label", labelled({0.1f, 0.2f, 0.3f}, {}, 0.5f), false},
            {"a NaN label", labelled({0.1f, 0.2f, 0.3f}, {}, std::nanf("")), false},
        };
    }
    static std::vector<BadState<B>> bad_states() {
        return {
            {"a window of 0",
             [](B& m) {
                 m.window_size = 0;
                 m.dynamic_window_size = 0;
                 return m.serialize();
             }},
            {"a buffered row cut short",
             [](B& m) {
                 m.x_buffer.push_back(0.5f);
                 return m.serialize();
             }},
            {"a buffered label out of range",
             [](B& m) {
                 m.x_buffer.insert(m.x_buffer.end(), {0.1f, 0.2f, 0.3f});
                 m.y_buffer.push_back(7.0f);
                 return m.serialize();
             }},
            {"one class",
             [](B& m) {
                 m.n_classes = 1;
                 return m.serialize();
             }},
            {"drift detection without a detector",
             [](B& m) {
                 m.drift_detector.reset();
                 m.detect_drift = true;
                 return m.serialize();
             }},
        };
    }
};

}  // namespace samples
#endif

#if KOLVANE_WITH_XGBOOST
template <>
struct Sample<AdaptiveXGBoost> : samples::WindowedBooster<AdaptiveXGBoost> {
    static constexpr std::string_view name = "AdaptiveXGBoost";
    static std::vector<BadState<AdaptiveXGBoost>> bad_states() {
        auto out = samples::WindowedBooster<AdaptiveXGBoost>::bad_states();
        out.push_back({"a booster image that is no booster", [](AdaptiveXGBoost& m) {
                           m.serialize_hooks();
                           m.booster_bytes = "not a booster";
                           return ko::persist::to_bytes(m);
                       }});
        out.push_back({"a refresh share above 1", [](AdaptiveXGBoost& m) {
                           m.percent_update_trees = 2.0f;
                           return m.serialize();
                       }});
        return out;
    }
};
#endif

#if KOLVANE_WITH_LIGHTGBM
template <>
struct Sample<AdaptiveLGBM> : samples::WindowedBooster<AdaptiveLGBM> {
    static constexpr std::string_view name = "AdaptiveLGBM";
    static std::vector<BadState<AdaptiveLGBM>> bad_states() {
        auto out = samples::WindowedBooster<AdaptiveLGBM>::bad_states();
        out.push_back({"a booster text that is no booster", [](AdaptiveLGBM& m) {
                           m.serialize_hooks();
                           m.booster_model = "not a booster";
                           return ko::persist::to_bytes(m);
                       }});
        out.push_back({"parameters of another class count", [](AdaptiveLGBM& m) {
                           m.booster_params += " num_class=5";
                           return m.serialize();
                       }});
        return out;
    }
};
#endif

#if KOLVANE_WITH_ONNXRUNTIME
// Small networks over 4 values: a regressor over a symbolic batch dimension and
// a classifier with a label and probabilities. Most of their bytes are weights,
// so that most damaged images still hold a model. Neither learns.
template <>
struct Sample<ONNXModel> {
    static constexpr std::string_view name = "ONNXModel";
    static constexpr const char* variants[] = {"a regressor over [-1, 4]", "a classifier: label and 3 probabilities"};
    static std::unique_ptr<ONNXModel> make(std::size_t variant) {
        static const std::string models[] = {onnx_model("network(-1, 0)"), onnx_model("network(1, 3)")};
        return std::unique_ptr<ONNXModel>(ONNXModel::fromModelData(models[variant]));
    }
    static input_data record(std::size_t, std::size_t i) {
        const float x = static_cast<float>(i);
        return samples::labelled({samples::fraction(x * 0.37f), samples::fraction(x * 0.61f) - 0.5f, 1.0f / (1.0f + x), -0.25f}, {},
                        static_cast<float>(i % 2));
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 4;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"three numeric values", samples::labelled({0.1f, 0.2f, 0.3f}, {}, 0.0f)},
            {"five numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {}, 0.0f)},
        };
    }
    static std::vector<BadState<ONNXModel>> bad_states() {
        return {
            {"neither model bytes nor a name",
             [](ONNXModel& m) {
                 m.model_data.clear();
                 return m.serialize();
             }},
            {"bytes that are no ONNX model",
             [](ONNXModel& m) {
                 m.model_data = "not a model";
                 return m.serialize();
             }},
            {"a model with two inputs",
             [](ONNXModel& m) {
                 m.model_data = onnx_model("two_inputs()");
                 return m.serialize();
             }},
        };
    }
};
#endif

template <>
struct Sample<SNARIMAX> {
    static constexpr std::string_view name = "SNARIMAX";
    static constexpr const char* variants[] = {
        "p 2, d 1, q 1, m 4, sp 1, sd 1, sq 1 over an FFM regressor",
        "horizon 3, d 2 over a scaled FFM regressor",
        "no differencing, p 1"};
    static std::unique_ptr<SNARIMAX> make(std::size_t variant) {
        if (variant == 0)
            return std::make_unique<SNARIMAX>(1, 2, 1, 1, 4, 1, 1, 1,
                                              new FFMRegressor(1 + 5, 2, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1));
        if (variant == 1)
            return std::make_unique<SNARIMAX>(
                3, 1, 2, 0, 1, 0, 0, 0,
                new PreProcessorModel(new FFMRegressor(2, 1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1),
                                      new MinMaxScaler(2)));
        return std::make_unique<SNARIMAX>(1, 1, 0, 0, 0, 0, 0, 0,
                                          new FFMRegressor(2, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1));
    }
    // A season of 4 on a slow trend, with one exogenous value.
    static input_data record(std::size_t, std::size_t i) {
        const float season[] = {0.0f, 1.0f, 0.5f, -0.5f};
        const auto t = static_cast<float>(i);
        return samples::labelled({samples::fraction(0.3f * t)}, {}, 0.05f * t + season[i % 4]);
    }
    static constexpr std::size_t warm_up = 30;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"two numeric values for one", samples::labelled({0.5f, 0.5f}, {}, 1.0f)},
            {"no numeric value", samples::labelled({}, {}, 1.0f)},
            {"a NaN label", samples::labelled({0.5f}, {}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.5f}, {}, INFINITY), false},
        };
    }
    static std::vector<BadState<SNARIMAX>> bad_states() {
        return {
            {"no regressor",
             [](SNARIMAX& s) {
                 s.regressor.reset();
                 return s.serialize();
             }},
            {"a horizon of 0",
             [](SNARIMAX& s) {
                 s.horizon = 0;
                 return s.serialize();
             }},
            {"a differenced history shorter than the lags",
             [](SNARIMAX& s) {
                 s.diff_history.pop_back();
                 return s.serialize();
             }},
            {"a label history shorter than the largest lag",
             [](SNARIMAX& s) {
                 s.y_history.pop_back();
                 return s.serialize();
             }},
            {"differencing lags out of order",
             [](SNARIMAX& s) {
                 std::swap(s.differencer.coefficients[0], s.differencer.coefficients[1]);
                 return s.serialize();
             }},
            {"seasonal lags with m 0",
             [](SNARIMAX& s) {
                 s.m = 0;
                 return s.serialize();
             }},
        };
    }
};

template <>
struct Sample<AMFRegressor> {
    static constexpr std::string_view name = "AMFRegressor";
    static constexpr const char* variants[] = {"3 trees, aggregation", "2 trees, leaf predictions"};
    static std::unique_ptr<AMFRegressor> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<AMFRegressor>(3, 3, 1.0f, true, 0.5f, 21);
        return std::make_unique<AMFRegressor>(3, 2, 0.5f, false, 0.0f, 22);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::forest_record(i, 0, true); }
    static constexpr std::size_t warm_up = 150;
    static constexpr std::size_t follow_up = 60;
    static constexpr const char* skip_goes_on_after_load = "a loaded forest restarts its engine at seed 5489";
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 0.5f)},
            {"four numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.5f)},
        };
    }
    static std::vector<BadState<AMFRegressor>> bad_states() { return samples::forest_bad_states<AMFRegressor>(); }
};

// ---- samplers, projections and the embedding chain ------------------------------------------------

namespace samples {

// Two numeric values; class 0 most of the time, class 1 every third record,
// class 2 (when there are three classes) every seventh.
inline input_data imbalanced(std::size_t classes, std::size_t i) {
    const auto x = static_cast<float>(i);
    float label = 0.0f;
    if (classes > 2 && i % 7 == 3) label = 2.0f;
    else if (i % 3 == 1) label = 1.0f;
    return labelled({fraction(0.13f * x) + label, fraction(0.71f - 0.03f * x)}, {}, label);
}

inline HoeffdingTreeClassifier* small_tree(int32_t numeric, int32_t classes) {
    return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, numeric, 0, classes, "mc", "gini");
}

// What every sampler refuses: a label outside its classes and one no class
// can be, and a record its child refuses.
inline std::vector<Refusal> sampler_refusals(float classes) {
    return {
        {"a label one past the classes", labelled({0.5f, 0.5f}, {}, classes), false},
        {"a negative label", labelled({0.5f, 0.5f}, {}, -1.0f), false},
        {"a NaN label", labelled({0.5f, 0.5f}, {}, std::nanf("")), false},
        {"an infinite label", labelled({0.5f, 0.5f}, {}, INFINITY), false},
        {"a label beyond int32", labelled({0.5f, 0.5f}, {}, 3e9f), false},
        {"one of two numeric values", labelled({0.5f}, {}, 0.0f)},
    };
}

template <class T>
std::vector<BadState<T>> sampler_bad_states() {
    return {
        {"no child", [](T& s) {
             s.child.reset();
             return s.serialize();
         }},
        {"a desired share missing", [](T& s) {
             s.desired_dist.pop_back();
             return s.serialize();
         }},
        {"a class count too many", [](T& s) {
             s.class_counts.push_back(0.0f);
             return s.serialize();
         }},
        {"more classes than either list", [](T& s) {
             s.n_classes += 1;
             return s.serialize();
         }},
        {"a negative desired share", [](T& s) {
             s.desired_dist[0] = -0.5f;
             return s.serialize();
         }},
    };
}

template <class T>
std::vector<BadState<T>> pivot_bad_states() {
    auto out = sampler_bad_states<T>();
    out.push_back({"a pivot past the classes", [](T& s) {
                       s.pivot = s.n_classes;
                       return s.serialize();
                   }});
    return out;
}

// Three classes over a tree, then two.
template <class T>
struct PivotSampler {
    static constexpr const char* variants[] = {"3 classes, desired 0.2/0.3/0.5, seed 5",
                                               "2 classes, desired 0.5/0.5, seed -3"};
    static std::unique_ptr<T> make(std::size_t variant) {
        std::srand(static_cast<unsigned>(variant) + 3u);
        std::vector<float> desired = variant == 0 ? std::vector<float>{0.2f, 0.3f, 0.5f} : std::vector<float>{0.5f, 0.5f};
        const auto classes = static_cast<int32_t>(desired.size());
        return std::make_unique<T>(small_tree(2, classes), classes, desired, variant == 0 ? 5 : -3);
    }
    static input_data record(std::size_t variant, std::size_t i) { return imbalanced(variant == 0 ? 3 : 2, i); }
    static constexpr std::size_t warm_up = 80;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) { return sampler_refusals(variant == 0 ? 3.0f : 2.0f); }
};

}  // namespace samples

template <>
struct Sample<RandomUnderSampler> : samples::PivotSampler<RandomUnderSampler> {
    static constexpr std::string_view name = "RandomUnderSampler";
    static constexpr bool draws_from_c_rand = true;
    static std::vector<BadState<RandomUnderSampler>> bad_states() {
        return samples::pivot_bad_states<RandomUnderSampler>();
    }
};

template <>
struct Sample<RandomOverSampler> : samples::PivotSampler<RandomOverSampler> {
    static constexpr std::string_view name = "RandomOverSampler";
    static constexpr const char* skip_goes_on_after_load =
        "a loaded sampler's generator starts again from state 1, its source's does not";
    static std::vector<BadState<RandomOverSampler>> bad_states() {
        return samples::pivot_bad_states<RandomOverSampler>();
    }
};

template <>
struct Sample<RandomSampler> {
    static constexpr std::string_view name = "RandomSampler";
    static constexpr const char* variants[] = {"3 classes, desired 0.2/0.3/0.5, rate 1, seed 5",
                                               "2 classes, desired 0.5/0.5, rate 0.4, seed 0"};
    static constexpr const char* skip_goes_on_after_load =
        "a loaded sampler's generator starts again from state 1, its source's does not";
    static std::unique_ptr<RandomSampler> make(std::size_t variant) {
        if (variant == 0)
            return std::make_unique<RandomSampler>(samples::small_tree(2, 3), 3, std::vector<float>{0.2f, 0.3f, 0.5f},
                                                   5, 1.0f);
        return std::make_unique<RandomSampler>(samples::small_tree(2, 2), 2, std::vector<float>{0.5f, 0.5f}, 0, 0.4f);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return samples::imbalanced(variant == 0 ? 3 : 2, i);
    }
    static constexpr std::size_t warm_up = 80;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) {
        return samples::sampler_refusals(variant == 0 ? 3.0f : 2.0f);
    }
    static std::vector<BadState<RandomSampler>> bad_states() {
        auto out = samples::sampler_bad_states<RandomSampler>();
        out.push_back({"a negative sample count", [](RandomSampler& s) {
                           s.n_samples = -1;
                           return s.serialize();
                       }});
        return out;
    }
};

namespace samples {

template <class T>
std::vector<BadState<T>> projection_bad_states() {
    return {
        {"a weight missing", [](T& p) {
             p.weights.pop_back();
             return p.serialize();
         }},
        {"a negative width", [](T& p) {
             p.n_embeddings = -1;
             return p.serialize();
         }},
        {"a stated shape of another width", [](T& p) {
             p.weights.push_back(0.0f);
             p.n_embeddings += 1;
             return p.serialize();
         }},
    };
}

inline input_data three_values(std::size_t i) {
    const auto x = static_cast<float>(i);
    return labelled({fraction(0.3f * x), 2.0f - 0.1f * x, 5.0f}, {}, static_cast<float>(i % 2));
}

}  // namespace samples

template <>
struct Sample<GaussianRandomProjection> {
    static constexpr std::string_view name = "GaussianRandomProjection";
    static constexpr const char* variants[] = {"3 components", "1 component"};
    static std::unique_ptr<GaussianRandomProjection> make(std::size_t variant) {
        return std::make_unique<GaussianRandomProjection>(variant == 0 ? 3 : 1);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t variant) {
        if (variant == 0) return {{"two of three numeric values", samples::numeric({1.0f, 2.0f})}};
        return {{"no numeric value", samples::numeric({})}};
    }
    static std::vector<BadState<GaussianRandomProjection>> bad_states() {
        return samples::projection_bad_states<GaussianRandomProjection>();
    }
};

template <>
struct Sample<SparseRandomProjection> {
    static constexpr std::string_view name = "SparseRandomProjection";
    static constexpr const char* variants[] = {"3 components, density 0.5", "2 components, density 1"};
    static std::unique_ptr<SparseRandomProjection> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<SparseRandomProjection>(3, 0.5f);
        return std::make_unique<SparseRandomProjection>(2, 1.0f);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"one numeric value", samples::numeric({1.0f})}};
    }
    static std::vector<BadState<SparseRandomProjection>> bad_states() {
        return samples::projection_bad_states<SparseRandomProjection>();
    }
};

template <>
struct Sample<EmbeddingModel> {
    static constexpr std::string_view name = "EmbeddingModel";
    static constexpr const char* variants[] = {"Gaussian projection of 2 -> tree of 2 classes",
                                               "sparse projection of 3 -> tree of 3 classes",
                                               "a chain of two projections of 2 (no stated width) -> tree"};
    static std::unique_ptr<EmbeddingModel> make(std::size_t variant) {
        if (variant == 0)
            return std::make_unique<EmbeddingModel>(new GaussianRandomProjection(2), samples::small_tree(2, 2));
        if (variant == 1)
            return std::make_unique<EmbeddingModel>(new SparseRandomProjection(3, 0.7f), samples::small_tree(3, 3));
        // The inner chain states no embedding width: its embedding is computed
        // and checked against the tree before anything learns.
        return std::make_unique<EmbeddingModel>(
            new EmbeddingModel(new GaussianRandomProjection(2), new GaussianRandomProjection(2)),
            samples::small_tree(2, 2));
    }
    static input_data record(std::size_t variant, std::size_t i) {
        if (variant == 1) {
            input_data r = samples::three_values(i);
            r.label = static_cast<float>(i % 3);
            return r;
        }
        return samples::imbalanced(2, i);
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 1 ? 3.0f : 2.0f;
        std::vector<float> values = variant == 1 ? std::vector<float>{0.1f, 0.2f, 0.3f} : std::vector<float>{0.1f, 0.2f};
        std::vector<float> short_values(values.begin(), values.end() - 1);
        return {
            {"fewer numeric values than the first child takes", samples::labelled(short_values, {}, 0.0f)},
            {"a label the second child has no class for", samples::labelled(values, {}, classes), false},
        };
    }
    static std::vector<BadState<EmbeddingModel>> bad_states() {
        return {
            {"no second child", [](EmbeddingModel& m) {
                 m.model.reset();
                 return m.serialize();
             }},
            {"no first child", [](EmbeddingModel& m) {
                 m.embedding_model.reset();
                 return m.serialize();
             }},
            {"a second child of another width", [](EmbeddingModel& m) {
                 m.model.reset(samples::small_tree(5, 2));
                 return m.serialize();
             }},
        };
    }
};

// ---- remote clients -----------------------------------------------------------------------------

template <>
struct Sample<RestAPIClient> {
    static constexpr std::string_view name = "RestAPIClient";
    static constexpr const char* variants[] = {"one attempt", "three attempts, no time limits"};
    static std::unique_ptr<RestAPIClient> make(std::size_t variant) {
        static LoopbackHttp& server = [] () -> LoopbackHttp& {
            static LoopbackHttp s;
            s.fallback(200, R"({"score": 0.25, "classProbabilities": [0.5, 0.5]})");
            return s;
        }();
        if (variant == 0) return std::make_unique<RestAPIClient>(server.url(), 1, 5, 5);
        return std::make_unique<RestAPIClient>(server.url(), 3, 0, 0);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 2;
    static constexpr const char* skip_refused = "the server decides which records it takes";
    static constexpr const char* skip_bad_states = "every stored setting is usable";
    static constexpr const char* skip_use_after_damage = "damaged settings name another server and other waits";
};

template <>
struct Sample<GRPCClient> {
    static constexpr std::string_view name = "GRPCClient";
    static constexpr const char* variants[] = {"one attempt", "three attempts"};
    static std::unique_ptr<GRPCClient> make(std::size_t variant) {
        static LoopbackGrpc& server = [] () -> LoopbackGrpc& {
            static LoopbackGrpc s;
            s.on_predict([](const input::Input& request, output::Output& reply) {
                reply.set_score(request.label() + static_cast<float>(request.numeric_size()));
                return grpc::Status::OK;
            });
            return s;
        }();
        return std::make_unique<GRPCClient>(server.target(), variant == 0 ? 1 : 3, 1000, 10000);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 2;
    static constexpr const char* skip_refused = "the server decides which records it takes";
    static constexpr const char* skip_bad_states = "every stored setting is usable";
    static constexpr const char* skip_use_after_damage = "damaged settings name another server and other waits";
};

#if KOLVANE_WITH_PYTHON_MODELS
// ---- Python-hosted models -----------------------------------------------------------------------

namespace samples {

// User classes in an importable module: dill saves them by reference.
inline const char* kUserClasses = R"(
class RunningMean:
    def __init__(self):
        self.n, self.total = 0, 0.0

    def learn_one(self, record):
        self.n += 1
        self.total += sum(record.numeric)

    def predict_one(self, record, result):
        result.set_score(self.total / self.n if self.n else 0.0)

    def __eq__(self, other):
        return isinstance(other, RunningMean) and (self.n, self.total) == (other.n, other.total)


class Committee:
    def __init__(self, models):
        self.models, self.n = models, 0

    def learn_one(self, record):
        self.n += 1
        for m in self.models:
            m.learn_one(record)

    def predict_one(self, record, result):
        result.set_score(self.n + sum(m.predict_one(record).embeddings[0] for m in self.models))

    def __eq__(self, other):
        return isinstance(other, Committee) and self.n == other.n
)";

inline void user_classes() { ko::testing::define_module("kolvane_contract_users", kUserClasses); }

}  // namespace samples

template <>
struct Sample<PythonModel> {
    static constexpr std::string_view name = "PythonModel";
    static constexpr const char* variants[] = {"a running mean over three values"};
    static std::unique_ptr<PythonModel> make(std::size_t) {
        samples::user_classes();
        return std::make_unique<PythonModel>(3, "ns", "kolvane_contract_users", "RunningMean", "", "env");
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::numeric({1.0f, 2.0f})}};
    }
    static constexpr const char* skip_bad_states = "the user object's image is the user's to judge";
    static constexpr const char* skip_damaged_buffers =
        "a damaged dill image fails with Python's own error, which reaches the caller unchanged";
};

template <>
struct Sample<PythonEnsembleModel> {
    static constexpr std::string_view name = "PythonEnsembleModel";
    static constexpr const char* variants[] = {"a committee of two projections"};
    static std::unique_ptr<PythonEnsembleModel> make(std::size_t) {
        samples::user_classes();
        std::vector<std::shared_ptr<Model>> bases{std::make_shared<GaussianRandomProjection>(3),
                                                  std::make_shared<GaussianRandomProjection>(3)};
        return std::make_unique<PythonEnsembleModel>(bases, "ns", "kolvane_contract_users", "Committee", "", "env");
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static constexpr const char* skip_refused = "the user class decides which records it takes";
    static constexpr const char* skip_bad_states = "the user object's image is the user's to judge";
    static constexpr const char* skip_damaged_buffers =
        "a damaged dill image fails with Python's own error, which reaches the caller unchanged";
};
#endif

// ---- preprocessors ------------------------------------------------------------------------------

namespace samples {

// Three numeric values per record, signs and spans varying; the first
// records are those of the scaler tests. Every fifth record after them
// carries a NaN, +inf or -inf, which the scalers pass on without learning.
inline input_data scaler_record(std::size_t width, std::size_t i) {
    static const float first[][3] = {{1, -2, 0.5f}, {4, 8, 0.25f}, {-3, 2, 0.5f}, {2, 2, 9}};
    static const float non_finite[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity()};
    std::vector<float> values;
    if (i < 4) {
        values.assign(first[i], first[i] + 3);
    } else {
        const auto x = static_cast<float>(i);
        values = {static_cast<float>((i * 37) % 11) - 5.0f, 1.5f * static_cast<float>((i * 17) % 7) - 2.0f,
                  0.25f * fraction(0.31f * x) * x};
        if (i % 5 == 0) values[(i / 5) % (width == 1 ? 1 : 3)] = non_finite[(i / 5) % 3];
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
                     s.quartiles.drop_last(QuartileEstimators::Quartile::median);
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

// ---- bandits ------------------------------------------------------------------------------------

namespace samples {

// Rewards in [0, 1) that favour arm 1 of three, one arm after another.
inline ArmReward arm_reward(std::size_t n_arms, std::size_t i) {
    const auto arm = static_cast<int32_t>(i % n_arms);
    const float base = arm == 1 ? 0.6f : 0.3f;
    return {arm, base + 0.3f * fraction(0.618f * static_cast<float>(i))};
}

template <class B>
std::vector<BadState<B>> bandit_bad_states() {
    return {
        {"one value too few",
         [](B& b) {
             b.values.pop_back();
             return b.serialize();
         }},
        {"one count too many",
         [](B& b) {
             b.counts.push_back(0);
             return b.serialize();
         }},
        {"a negative number of arms",
         [](B& b) {
             b.n_arms = -1;
             return b.serialize();
         }},
    };
}

}  // namespace samples

template <>
struct Sample<EpsGreedy> {
    static constexpr std::string_view name = "EpsGreedy";
    static constexpr const char* variants[] = {"eps 0.5, 3 arms", "eps 0, 1 arm"};
    static constexpr bool draws_from_c_rand = true;
    static std::unique_ptr<EpsGreedy> make(std::size_t v) {
        return v == 0 ? std::make_unique<EpsGreedy>(0.5f, 3) : std::make_unique<EpsGreedy>(0.0f, 1);
    }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<EpsGreedy>> bad_states() { return samples::bandit_bad_states<EpsGreedy>(); }
};

template <>
struct Sample<UCB> {
    static constexpr std::string_view name = "UCB";
    static constexpr const char* variants[] = {"3 arms", "1 arm"};
    static std::unique_ptr<UCB> make(std::size_t v) { return std::make_unique<UCB>(v == 0 ? 3 : 1); }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<UCB>> bad_states() { return samples::bandit_bad_states<UCB>(); }
};

template <>
struct Sample<GaussianTS> {
    static constexpr std::string_view name = "GaussianTS";
    static constexpr const char* variants[] = {"3 arms", "1 arm"};
    static std::unique_ptr<GaussianTS> make(std::size_t v) { return std::make_unique<GaussianTS>(v == 0 ? 3 : 1); }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<GaussianTS>> bad_states() {
        auto out = samples::bandit_bad_states<GaussianTS>();
        out.push_back({"one mean too few", [](GaussianTS& b) {
                           b.means.pop_back();
                           return b.serialize();
                       }});
        out.push_back({"one spread too many", [](GaussianTS& b) {
                           b.m2.push_back(1.0f);
                           return b.serialize();
                       }});
        return out;
    }
};

template <>
struct Sample<BanditModelSelection> {
    static constexpr std::string_view name = "BanditModelSelection";
    static constexpr const char* variants[] = {"EpsGreedy over two trees, accuracy",
                                               "UCB over a tree and naive Bayes, MSE",
                                               "GaussianTS over one tree, MAE"};
    static constexpr bool draws_from_c_rand = true;
    static std::unique_ptr<BanditModelSelection> make(std::size_t v) {
        using namespace ko::algo::metrics;
        auto tree = [](const char* method) {
            return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 2, 2, "mc", method);
        };
        if (v == 0)
            return std::make_unique<BanditModelSelection>(std::vector<Model*>{tree("gini"), tree("info_gain")},
                                                          new EpsGreedy(0.5f, 2),
                                                          std::vector<Metric*>{new WindowedAccuracy(),
                                                                               new WindowedAccuracy()});
        if (v == 1)
            return std::make_unique<BanditModelSelection>(
                std::vector<Model*>{tree("hellinger"), new GaussianNB(2, 2)}, new UCB(2),
                std::vector<Metric*>{new WindowedMSE(), new WindowedMSE()});
        return std::make_unique<BanditModelSelection>(std::vector<Model*>{tree("gini")}, new GaussianTS(1),
                                                      std::vector<Metric*>{new WindowedMAE()});
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 300;
    static constexpr std::size_t follow_up = 200;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"a label past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
        };
    }
    static std::vector<BadState<BanditModelSelection>> bad_states() {
        return {
            {"no bandit",
             [](BanditModelSelection& m) {
                 m.bandit.reset();
                 return m.serialize();
             }},
            {"a metric missing",
             [](BanditModelSelection& m) {
                 m.metrics.pop_back();
                 return m.serialize();
             }},
            {"a bandit arm too many",
             [](BanditModelSelection& m) {
                 m.bandit->add_arm();
                 return m.serialize();
             }},
            {"a best model past the models",
             [](BanditModelSelection& m) {
                 m.best_model = 2;
                 return m.serialize();
             }},
            {"a negative best model",
             [](BanditModelSelection& m) {
                 m.best_model = -1;
                 return m.serialize();
             }},
            {"no models",
             [](BanditModelSelection& m) {
                 m.models.clear();
                 m.metrics.clear();
                 m.bandit = std::make_unique<EpsGreedy>(0.5f, 0);
                 m.best_model = 0;
                 return m.serialize();
             }},
        };
    }
};

// ---- contextual bandits and their selection -----------------------------------------------------

namespace samples {

// Two features, then a one-hot block of the arms; arm 1 pays more when the
// first feature is large.
inline ContextStep context_step(int32_t n_arms, int32_t n_features, std::size_t i) {
    ContextStep s;
    const auto t = static_cast<float>(i);
    std::vector<float> base;
    for (int32_t f = 0; f < n_features; ++f) base.push_back(fraction(0.37f * t + 0.29f * static_cast<float>(f)));
    base.resize(static_cast<std::size_t>(n_features + n_arms), 0.0f);
    for (int32_t a = 0; a < n_arms; ++a) {
        s.contexts.push_back(base);
        s.contexts.back()[static_cast<std::size_t>(n_features + a)] = 1.0f;
    }
    s.arm = n_arms > 0 ? static_cast<int32_t>(i % static_cast<std::size_t>(n_arms)) : 0;
    s.reward = (s.arm == 1 && n_features > 0 && base[0] > 0.5f) ? 1.0f : 0.2f;
    return s;
}

template <class B>
struct ContextualBanditSample {
    static constexpr const char* variants[] = {"3 arms, 2 features", "1 arm, no features"};
    static constexpr const char* skip_refused = "the contexts are checked by the selection's records";
    static std::unique_ptr<B> make(std::size_t v) {
        return v == 0 ? std::make_unique<B>(0.5f, 3, 2) : std::make_unique<B>(1.0f, 1, 0);
    }
    static ContextStep record(std::size_t v, std::size_t i) {
        return v == 0 ? context_step(3, 2, i) : context_step(1, 0, i);
    }
    static constexpr std::size_t warm_up = 20;
    static constexpr std::size_t follow_up = 20;
    static std::vector<BadState<B>> bad_states() {
        return {
            {"one arm more than the matrices have",
             [](B& b) {
                 b.n_arms += 1;
                 return b.serialize();
             }},
            {"a vector one entry short",
             [](B& b) {
                 b.b.conservativeResize(b.b.size() - 1);
                 return b.serialize();
             }},
            {"a matrix one column short",
             [](B& b) {
                 b.A_inv.conservativeResize(b.A_inv.rows(), b.A_inv.cols() - 1);
                 return b.serialize();
             }},
            {"a negative feature count",
             [](B& b) {
                 b.n_features = -1;
                 return b.serialize();
             }},
        };
    }
};

}  // namespace samples

template <>
struct Sample<LinUCB> : samples::ContextualBanditSample<LinUCB> {
    static constexpr std::string_view name = "LinUCB";
};

template <>
struct Sample<LinTS> : samples::ContextualBanditSample<LinTS> {
    static constexpr std::string_view name = "LinTS";
};

template <>
struct Sample<ContextualBanditModelSelection> {
    static constexpr std::string_view name = "ContextualBanditModelSelection";
    static constexpr const char* variants[] = {"LinUCB over two trees, accuracy",
                                               "LinTS over a tree and naive Bayes, MAE"};
    static std::unique_ptr<ContextualBanditModelSelection> make(std::size_t v) {
        using namespace ko::algo::metrics;
        auto tree = [](const char* method) {
            return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 2, 2, "mc", method);
        };
        if (v == 0)
            return std::make_unique<ContextualBanditModelSelection>(
                std::vector<Model*>{tree("gini"), tree("info_gain")}, new LinUCB(0.5f, 2, 4),
                std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy()});
        return std::make_unique<ContextualBanditModelSelection>(
            std::vector<Model*>{tree("hellinger"), new GaussianNB(2, 2)}, new LinTS(0.5f, 2, 4),
            std::vector<Metric*>{new WindowedMAE(), new WindowedMAE()});
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 300;
    static constexpr std::size_t follow_up = 200;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"three numeric values and one categorical", samples::labelled({0.1f, 0.2f, 0.3f}, {0}, 0.0f)},
            {"a label past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
        };
    }
    static std::vector<BadState<ContextualBanditModelSelection>> bad_states() {
        return {
            {"a metric missing",
             [](ContextualBanditModelSelection& m) {
                 m.metrics.pop_back();
                 return m.serialize();
             }},
            {"a bandit arm too many",
             [](ContextualBanditModelSelection& m) {
                 m.bandit = std::make_unique<LinUCB>(0.5f, 3, 4);
                 return m.serialize();
             }},
            {"no models",
             [](ContextualBanditModelSelection& m) {
                 m.models.clear();
                 m.metrics.clear();
                 m.bandit.reset();
                 return m.serialize();
             }},
        };
    }
};

// ---- classifier ensembles ---------------------------------------------------------------

namespace samples {

// A Hoeffding tree over the mixed stream's two numeric and two categorical
// values and two classes: the member of the ensemble samples.
inline std::unique_ptr<Model> ensemble_member(int32_t n_classes = 2, const char* method = "gini") {
    return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 2, n_classes, "mc", method);
}

inline std::vector<std::unique_ptr<Model>> ensemble_members() {
    std::vector<std::unique_ptr<Model>> out;
    out.push_back(ensemble_member(2, "gini"));
    out.push_back(ensemble_member(2, "info_gain"));
    out.push_back(ensemble_member(2, "hellinger"));
    return out;
}

// What every ensemble over those members refuses: the members' own refusals.
inline std::vector<Refusal> ensemble_refusals() {
    return {
        {"one of two numeric values", labelled({0.1f}, {0, 0}, 0.0f)},
        {"no categorical value", labelled({0.1f, 0.2f}, {}, 0.0f)},
        {"a label one past the classes", labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
        {"a NaN label", labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
    };
}

}  // namespace samples

template <>
struct Sample<AdaBoostClassifier> {
    static constexpr std::string_view name = "AdaBoostClassifier";
    static constexpr const char* variants[] = {"three trees", "one tree"};
    static std::unique_ptr<AdaBoostClassifier> make(std::size_t variant) {
        return std::make_unique<AdaBoostClassifier>(variant == 0 ? 3 : 1, samples::ensemble_member(), 2, 42);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<AdaBoostClassifier>> bad_states() {
        return {
            {"fewer weight sums than members",
             [](AdaBoostClassifier& m) {
                 m.wrong_weight.pop_back();
                 return m.serialize();
             }},
            {"more members than n_models",
             [](AdaBoostClassifier& m) {
                 m.n_models -= 1;
                 return m.serialize();
             }},
            {"fewer detectors than members",
             [](AdaBoostClassifier& m) {
                 m.drift_detectors.pop_back();
                 return m.serialize();
             }},
            {"no base model",
             [](AdaBoostClassifier& m) {
                 m.base_model.reset();
                 return m.serialize();
             }},
            {"a missing member",
             [](AdaBoostClassifier& m) {
                 m.models[0].reset();
                 return m.serialize();
             }},
            {"a negative weight sum",
             [](AdaBoostClassifier& m) {
                 m.correct_weight[0] = -1.0f;
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HeteroAdaBoostClassifier> {
    static constexpr std::string_view name = "HeteroAdaBoostClassifier";
    static constexpr const char* variants[] = {"three different trees"};
    static std::unique_ptr<HeteroAdaBoostClassifier> make(std::size_t) {
        return std::make_unique<HeteroAdaBoostClassifier>(samples::ensemble_members(), 2, 7);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<HeteroAdaBoostClassifier>> bad_states() {
        return {
            {"fewer weight sums than members",
             [](HeteroAdaBoostClassifier& m) {
                 m.correct_weight.pop_back();
                 return m.serialize();
             }},
            {"a member count that differs from n_models",
             [](HeteroAdaBoostClassifier& m) {
                 m.n_models += 1;
                 return m.serialize();
             }},
            {"a member built for another width",
             [](HeteroAdaBoostClassifier& m) {
                 m.models[1] = std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 3, 2, 2, "mc", "gini");
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<LeveragingBaggingClassifier> {
    static constexpr std::string_view name = "LeveragingBaggingClassifier";
    static constexpr const char* variants[] = {"bag, w 2", "me", "half", "wt over one tree"};
    static constexpr bool draws_from_c_rand = true;
    static std::unique_ptr<LeveragingBaggingClassifier> make(std::size_t variant) {
        const char* methods[] = {"bag", "me", "half", "wt"};
        return std::make_unique<LeveragingBaggingClassifier>(variant == 3 ? 1 : 3, samples::ensemble_member(), 2, 2.0f,
                                                             methods[variant], 42);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<LeveragingBaggingClassifier>> bad_states() {
        return {
            {"more members than n_models",
             [](LeveragingBaggingClassifier& m) {
                 m.n_models -= 1;
                 return m.serialize();
             }},
            {"fewer detectors than members",
             [](LeveragingBaggingClassifier& m) {
                 m.drift_detectors.pop_back();
                 return m.serialize();
             }},
            {"no base detector",
             [](LeveragingBaggingClassifier& m) {
                 m.base_drift.reset();
                 return m.serialize();
             }},
            {"a missing member",
             [](LeveragingBaggingClassifier& m) {
                 m.models[1].reset();
                 return m.serialize();
             }},
            {"\"bag\" with w 0",
             [](LeveragingBaggingClassifier& m) {
                 m.w = 0.0f;
                 return m.serialize();
             }},
            {"a negative class count",
             [](LeveragingBaggingClassifier& m) {
                 m.n_classes = -1;
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HeteroLeveragingBaggingClassifier> {
    static constexpr std::string_view name = "HeteroLeveragingBaggingClassifier";
    static constexpr const char* variants[] = {"subag", "wt"};
    static std::unique_ptr<HeteroLeveragingBaggingClassifier> make(std::size_t variant) {
        return std::make_unique<HeteroLeveragingBaggingClassifier>(samples::ensemble_members(), 2, 1.0f,
                                                                   variant == 0 ? "subag" : "wt", 3);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<HeteroLeveragingBaggingClassifier>> bad_states() {
        return {
            {"a member count that differs from n_models",
             [](HeteroLeveragingBaggingClassifier& m) {
                 m.n_models += 1;
                 return m.serialize();
             }},
            {"a member built for another width",
             [](HeteroLeveragingBaggingClassifier& m) {
                 m.models[2] = std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 3, 2, "mc", "gini");
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<OVR> {
    static constexpr std::string_view name = "OVR";
    static constexpr const char* variants[] = {"three classes over a binary tree"};
    static std::unique_ptr<OVR> make(std::size_t) { return std::make_unique<OVR>(3, samples::ensemble_member()); }
    static input_data record(std::size_t, std::size_t i) {
        input_data r = samples::mixed_stream()[i % samples::mixed_stream().size()];
        if (i % 7 == 0) r.label = 2.0f;
        return r;
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, -INFINITY), false},
            {"a label beyond int32", samples::labelled({0.1f, 0.2f}, {0, 0}, 5e9f), false},
        };
    }
    static std::vector<BadState<OVR>> bad_states() {
        return {
            {"no base model",
             [](OVR& m) {
                 m.base_model.reset();
                 return m.serialize();
             }},
            {"a missing class model",
             [](OVR& m) {
                 m.classifiers[1].reset();
                 return m.serialize();
             }},
            {"a negative class count",
             [](OVR& m) {
                 m.n_classes = -2;
                 return m.serialize();
             }},
        };
    }
};

#if KOLVANE_WITH_TORCH
namespace samples {

// Two classes split by the sign of x0 - x1, with a few text and key fields
// that the networks carry along unread.
inline input_data two_class_record(std::size_t i) {
    const float a = std::sin(0.7f * static_cast<float>(i)), b = std::cos(1.3f * static_cast<float>(i));
    input_data r = labelled({a, b, 0.5f * a * b}, {static_cast<int64_t>(i % 3)}, a > b ? 1.0f : 0.0f);
    r.text = {"t" + std::to_string(i % 4)};
    r.key = "k" + std::to_string(i);
    return r;
}

inline config::NeuralNetworkConfig nn_config(std::size_t variant) {
    config::NeuralNetworkConfig c;
    auto* first = c.add_layers();
    auto* last = c.add_layers();
    if (variant == 0) {
        first->set_output_size(6);
        first->set_activation("tanh");
        last->set_output_size(1);
        c.set_batch_size(4);
    } else {
        first->set_output_size(3);
        first->set_activation("relu");
        first->add_residual_connections(0);
        last->set_output_size(2);
        last->set_activation("softmax");
        c.set_loss_function("nll");
        c.set_optimizer("adam");
        c.set_batch_size(5);
        c.set_learning_rate(0.05f);
    }
    return c;
}

}  // namespace samples

template <>
struct Sample<NNModel> {
    static constexpr std::string_view name = "NNModel";
    static constexpr const char* variants[] = {"3-6-1, mse, sgd, batches of 4",
                                               "3-3-2 with a skip, softmax, nll, adam, batches of 5"};
    static std::unique_ptr<NNModel> make(std::size_t variant) {
        return std::make_unique<NNModel>(samples::nn_config(variant), 3);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::two_class_record(i); }
    static constexpr std::size_t warm_up = 22;  // ends with records pending
    static constexpr std::size_t follow_up = 13;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 1.0f)},
                {"four numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.0f)}};
    }
    // The state as stored after the hooks ran, with one change.
    template <class F>
    static std::function<std::string(NNModel&)> stored(F change) {
        return [change](NNModel& m) {
            m.serialize_hooks();
            change(m);
            return ko::persist::to_bytes(m);
        };
    }
    static std::vector<BadState<NNModel>> bad_states() {
        return {
            {"an input dropout above 1", stored([](NNModel& m) { m.network.dropout = 1.5; })},
            {"a negative learning rate", stored([](NNModel& m) { m.network.learning_rate = -0.1; })},
            {"an unknown optimizer", stored([](NNModel& m) { m.network.optimizer = "Adam"; })},
            {"an unknown loss", stored([](NNModel& m) { m.network.loss_function = "MSE"; })},
            {"a layer whose modules are not an archive", stored([](NNModel& m) {
                 NN_layer layer;
                 ko::persist::load_into(m.network.layer_states[1], layer);
                 layer.seq_state = "not an archive";
                 m.network.layer_states[1] = ko::persist::to_bytes(layer);
             })},
            {"a missing first layer",
             stored([](NNModel& m) { m.network.layer_states.erase(m.network.layer_states.begin()); })},
            {"a damaged optimizer state", stored([](NNModel& m) { m.network.optimizer_state = "not an archive"; })},
        };
    }
};

template <>
struct Sample<ONNModel> {
    static constexpr std::string_view name = "ONNModel";
    static constexpr const char* variants[] = {"3 features, 2 hidden layers of 4, 2 classes",
                                               "3 features, 1 hidden layer of 5, 3 classes, b 0.5"};
    static std::unique_ptr<ONNModel> make(std::size_t variant) {
        config::ONNConfig c;
        c.set_max_num_hidden_layers(variant == 0 ? 2 : 1);
        c.set_qtd_neuron_hidden_layer(variant == 0 ? 4 : 5);
        c.set_n_classes(variant == 0 ? 2 : 3);
        if (variant == 1) c.set_b(0.5f);
        return std::make_unique<ONNModel>(3, c);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::two_class_record(i); }
    static constexpr std::size_t warm_up = 20;
    static constexpr std::size_t follow_up = 10;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::labelled({0.1f, 0.2f}, {}, 1.0f)}};
    }
    template <class F>
    static std::function<std::string(ONNModel&)> stored(F change) {
        return [change](ONNModel& m) {
            m.serialize_hooks();
            change(m);
            return ko::persist::to_bytes(m);
        };
    }
    static std::vector<BadState<ONNModel>> bad_states() {
        return {
            {"a head image missing", stored([](ONNModel& m) { m.network.output_layers_state.pop_back(); })},
            {"a hidden layer image missing", stored([](ONNModel& m) { m.network.hidden_layers_state.pop_back(); })},
            {"a negative layer count", stored([](ONNModel& m) { m.network.max_num_hidden_layers = -1; })},
            {"wider hidden layers than the images", stored([](ONNModel& m) { m.network.qtd_neuron_hidden_layer = 7; })},
            {"head weights cut short", stored([](ONNModel& m) { m.network.alpha_state.resize(10); })},
        };
    }
};
#endif

#if KOLVANE_WITH_LLAMA

// ---- the llama.cpp family -----------------------------------------------------------------------
// Over the tiny models of llama_models.hpp. Learning changes nothing; the
// stored state is the model id and the settings, the engine is rebuilt.

namespace samples {

inline constexpr const char* kEngineStates =
    "a loaded state builds its engine from the model file it names; a damaged id fails there with the "
    "engine's own error, and every load reads a model file";

inline std::string llama_words(std::size_t i) {
    static const char* const words[] = {"red cat", "the dog sat on the mat", "", "blue", "a green mat and a cat"};
    return words[i % 5];
}

// Prompts that leave a few positions to generate: about 505 byte tokens.
inline std::string long_prompt(std::size_t i) { return llama_words(i) + std::string(500 + i % 5, '~'); }

inline input_data llama_record(std::vector<std::string> text, std::vector<float> numeric = {}) {
    input_data r;
    r.text = std::move(text);
    r.numeric = std::move(numeric);
    return r;
}

}  // namespace samples

template <>
struct Sample<LlamaEmbedding> {
    static constexpr std::string_view name = "LlamaEmbedding";
    static constexpr const char* variants[] = {"one text field, default limit", "two text fields, 3 tokens"};
    static std::unique_ptr<LlamaEmbedding> make(std::size_t variant) {
        (void)llama_data_dir();
        return std::make_unique<LlamaEmbedding>("small.gguf", variant == 0 ? 0 : 3, variant == 0 ? 1 : 2);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        if (variant == 0) return samples::llama_record({samples::llama_words(i)});
        return samples::llama_record({samples::llama_words(i), samples::llama_words(i + 1)}, {0.5f});
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t variant) {
        return {{"one text field too many", samples::llama_record(std::vector<std::string>(variant + 2, "cat"))}};
    }
    static std::vector<BadState<LlamaEmbedding>> bad_states() {
        return {{"a negative token limit", [](LlamaEmbedding& m) {
                     m.max_tokens_per_input = -1;
                     return m.serialize();
                 }}};
    }
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<LlamaPreprocessor> {
    static constexpr std::string_view name = "LlamaPreprocessor";
    static constexpr const char* variants[] = {"one text field after two numeric values",
                                               "two text fields, 3 tokens"};
    static std::unique_ptr<LlamaPreprocessor> make(std::size_t variant) {
        (void)llama_data_dir();
        if (variant == 0) return std::make_unique<LlamaPreprocessor>("small.gguf", 0, 1, 2);
        return std::make_unique<LlamaPreprocessor>("small.gguf", 3, 2);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        if (variant == 0) return samples::llama_record({samples::llama_words(i)}, {1.0f, static_cast<float>(i)});
        return samples::llama_record({samples::llama_words(i + 2), samples::llama_words(i)});
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"no text field", samples::llama_record({}, {1.0f, 2.0f})}};
    }
    static std::vector<BadState<LlamaPreprocessor>> bad_states() {
        return {{"a negative token limit", [](LlamaPreprocessor& p) {
                     p.max_tokens_per_input = -7;
                     return p.serialize();
                 }}};
    }
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <class T>
struct TextGeneration {
    static constexpr const char* variants[] = {"prompts near the position limit"};
    static std::unique_ptr<T> make(std::size_t) {
        (void)llama_data_dir();
        return std::make_unique<T>("small.gguf");
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::llama_record({samples::long_prompt(i), samples::long_prompt(i + 1)}, {1.0f});
    }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 3;
    static constexpr const char* skip_refused = "takes records of any shape";
    static constexpr const char* skip_bad_states = "every stored model id is a state it takes";
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<LlamaText> : TextGeneration<LlamaText> {
    static constexpr std::string_view name = "LlamaText";
};

template <>
struct Sample<LlamaTextPreprocess> : TextGeneration<LlamaTextPreprocess> {
    static constexpr std::string_view name = "LlamaTextPreprocess";
};

template <class T>
struct ImageVectors {
    static constexpr const char* variants[] = {"one image field"};
    static std::unique_ptr<T> make(std::size_t) {
        (void)llama_data_dir();
        return std::make_unique<T>("tiny-clip.gguf");
    }
    static input_data record(std::size_t, std::size_t i) {
        input_data r;
        r.numeric = {static_cast<float>(i)};
        r.images.push_back(samples::png_image(2 + static_cast<int>(i % 3), 3, 3, i));
        return r;
    }
    static constexpr std::size_t warm_up = 2;
    static constexpr std::size_t follow_up = 3;
    static constexpr const char* skip_refused = "takes records of any shape";
    static constexpr const char* skip_bad_states = "every stored model id is a state it takes";
    static constexpr const char* skip_damaged_buffers = samples::kEngineStates;
};

template <>
struct Sample<ClipEmbedding> : ImageVectors<ClipEmbedding> {
    static constexpr std::string_view name = "ClipEmbedding";
};

template <>
struct Sample<ClipEmbeddingPreprocessor> : ImageVectors<ClipEmbeddingPreprocessor> {
    static constexpr std::string_view name = "ClipEmbeddingPreprocessor";
};

#endif  // KOLVANE_WITH_LLAMA

}  // namespace ko::testing
