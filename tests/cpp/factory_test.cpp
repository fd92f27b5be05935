// The part factories, the widening of the record layout, and the shape of the
// trees the model factory builds. The Python table (test_tarvel.py) covers the
// factory's error texts end to end.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hst/hst.hpp"
#include "catalogue/families.hpp"
#include "config_text.hpp"
#include "catalogue/model_factory.hpp"
#include "catalogue/part_factory.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

config::PreProcessorConfig preprocessor(const std::string& text) {
    config::PreProcessorConfig settings;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &settings)) << text;
    return settings;
}

std::vector<std::string> numerical(const config::InputConfig& input) {
    return {input.numerical().begin(), input.numerical().end()};
}

// The layout after the preprocessor factory has seen it. Catalogue entries
// whose class is not part of the engine yet still widen before they refuse.
config::InputConfig widened(const std::string& settings, const std::string& input_text) {
    config::InputConfig input = layout(input_text);
    try {
        createPreProcessorFromConfig(preprocessor(settings), input.numerical_size(), input.imaginal_size(), input);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("algorithm not available yet: ", 0), 0u) << e.what();
    }
    return input;
}

std::vector<std::string> names(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int j = 0; j < count; ++j) out.push_back(prefix + std::to_string(j));
    return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(LayoutWidening, PreprocessorsAppendOneNamePerAddedFeature) {
    struct Case {
        const char* settings;
        const char* input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"(preprocessor_name: "Label" text_categories: [0, 0, 0])",
         R"(numerical: ["a", "b"] textual: ["t0", "t1", "t2"])",
         {"a", "b", "0_0", "1_0", "2_0"}},
        {R"(preprocessor_name: "Target" text_categories: [0, 0])", R"(textual: ["t0", "t1"])", {"0_0", "1_0"}},
        {R"(preprocessor_name: "Frequency" text_categories: [0])", R"(textual: ["t0"])", {"0_0"}},
        {R"(preprocessor_name: "OneHot" text_categories: [2, 0])",
         R"(textual: ["t0", "t1"])",
         {"0_0", "0_1", "0_2", "1_0"}},
        {R"(preprocessor_name: "Binary" text_categories: [4])", R"(textual: ["t"])", {"0_0", "0_1"}},
        {R"(preprocessor_name: "Binary" text_categories: [5])", R"(textual: ["t"])", {"0_0", "0_1", "0_2"}},
        // A list longer than the text fields: the extra entries are not read.
        {R"(preprocessor_name: "Binary" text_categories: [0, 7])", R"(textual: ["t"])", {"0_0"}},
        {R"(preprocessor_name: "ImageToNumeric" image_sizes: [2, 3, 1])",
         R"(imaginal: ["i0", "i1"])",
         concat({names("0_", 6), names("1_", 6)})},
        {R"(preprocessor_name: "ClipEmbeddingPreprocessor")", R"(numerical: ["x"] imaginal: ["i"])",
         concat({{"x"}, names("0_", 576)})},
        {R"(preprocessor_name: "ClipEmbeddingPreprocessor")", R"(numerical: ["x"])", {"x"}},
        {R"(preprocessor_name: "LlamaCpp" gguf_model_id: "m")", R"(textual: ["t0", "t1"])",
         concat({names("0_", 384), names("1_", 384)})},
        {R"(preprocessor_name: "MinMax")", R"(numerical: ["x", "y"] textual: ["t"])", {"x", "y"}},
        {R"(preprocessor_name: "Normal")", R"(numerical: ["x"] imaginal: ["i"])", {"x"}},
        {R"(preprocessor_name: "Robust")", R"(numerical: ["x"] textual: ["t"])", {"x"}},
        {R"(preprocessor_name: "LlamaTextPreprocess")", R"(textual: ["t"])", {}},
    };
    for (const Case& c : cases) {
        // A build without the preprocessor's family refuses it before widening.
        const auto family = ko::catalogue::preprocessor_family(preprocessor(c.settings).preprocessor_name());
        if (family && !ko::catalogue::built(*family)) continue;
        EXPECT_EQ(numerical(widened(c.settings, c.input)), c.expected) << c.settings;
    }
}

TEST(LayoutWidening, BinaryEncoderBitsAreNotLog2) {
    const std::pair<int64_t, int64_t> cases[] = {{0, 1},  {1, 2},  {4, 2},   {5, 3},    {15, 4}, {16, 4},
                                                 {32, 4}, {100, 5}, {1000, 8}, {-1, 0}, {-7, 0}};
    for (auto [k, bits] : cases) EXPECT_EQ(binary_encoder_bits(k), bits) << "k = " << k;
}

TEST(LayoutWidening, LagNamesAndRefusedSizes) {
    config::InputConfig input = layout(R"(numerical: ["x"])");
    append_lag_names(input, 3);
    append_lag_names(input, -2);
    EXPECT_EQ(numerical(input), (std::vector<std::string>{"x", "0", "1", "2"}));

    // Far too many features are refused before anything is appended.
    const std::vector<int64_t> huge = {kMaxNumericalFields, 1};
    EXPECT_THROW(append_field_feature_names(input, huge), std::invalid_argument);
    EXPECT_THROW(append_lag_names(input, kMaxNumericalFields), std::invalid_argument);
    EXPECT_EQ(input.numerical_size(), 4);
}

TEST(LayoutWidening, MalformedPreprocessorSettingsAreRefused) {
    struct Case {
        const char* settings;
        const char* input;
    };
    const Case cases[] = {
        {R"(preprocessor_name: "OneHot" text_categories: [3])", R"(textual: ["t0", "t1"])"},
        {R"(preprocessor_name: "Binary")", R"(textual: ["t0"])"},
        // Every encoder needs a category count per text field, whether it reads it or not.
        {R"(preprocessor_name: "Label" text_categories: [4])", R"(textual: ["t0", "t1"])"},
        {R"(preprocessor_name: "Frequency")", R"(textual: ["t0"])"},
        {R"(preprocessor_name: "ImageToNumeric" image_sizes: [2, 3])", R"(imaginal: ["i"])"},
        {R"(preprocessor_name: "ImageToNumeric" image_sizes: [65536, 65536, 3])", R"(imaginal: ["i"])"},
        {R"(preprocessor_name: "ImageToNumeric" image_sizes: [2147483647, 2147483647, 2147483647])",
         R"(imaginal: ["i"])"},
    };
    for (const Case& c : cases) {
        config::InputConfig input = layout(c.input);
        EXPECT_THROW(createPreProcessorFromConfig(preprocessor(c.settings), 0, input.imaginal_size(), input),
                     std::invalid_argument)
            << c.settings;
    }
    // Without image fields the sizes are never read.
    EXPECT_TRUE(numerical(widened(R"(preprocessor_name: "ImageToNumeric")", "")).empty());
}

TEST(PartFactories, UnknownNames) {
    config::InputConfig input = layout(R"(numerical: ["x"] textual: ["t"])");
    testing::internal::CaptureStderr();
    EXPECT_EQ(createPreProcessorFromConfig(preprocessor(R"(preprocessor_name: "minmax")"), 1, 0, input), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Preprocessor not implemented: minmax\n");
    EXPECT_EQ(numerical(input), std::vector<std::string>{"x"});

    for (const char* name : {"windowedauc", "", "WindowedF1"}) {
        try {
            std::unique_ptr<ko::algo::metrics::Metric> metric(createMetricFromConfig(name));
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid metric");
        }
    }
    for (const char* name : {"Softmax", "", "ucb"}) {
        try {
            createBanditFromConfig(3, name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "invalid bandit: " + std::string(name));
        }
    }
    EXPECT_EQ(createContextualBanditFromConfig(2, 5, "linucb"), nullptr);
    EXPECT_EQ(createContextualBanditFromConfig(2, 5, ""), nullptr);
}

TEST(PartFactories, MetricsByName) {
    for (const char* name : {"WindowedAUC", "WindowedMAE", "WindowedAccuracy", "WindowedMSE", "WindowedRMSE"}) {
        std::unique_ptr<ko::algo::metrics::Metric> metric(createMetricFromConfig(name));
        ASSERT_NE(metric, nullptr) << name;
        EXPECT_EQ(metric->get(), 0.0f) << name;
    }
    // Each name gives its own class.
    std::unique_ptr<ko::algo::metrics::Metric> mae(createMetricFromConfig("WindowedMAE"));
    std::unique_ptr<ko::algo::metrics::Metric> mse(createMetricFromConfig("WindowedMSE"));
    EXPECT_NE(mae->get_struct_pack_id(), mse->get_struct_pack_id());
}

TEST(ModelFactory, ScaledModelsSitBehindAMinMaxScalerOfTheWholeWidth) {
    const auto configs = model_list(R"(model_configs { algorithm: "HST" hst_config { n_trees: 3 height: 2 window_size: 4 } })");
    const config::InputConfig input = layout(R"(numerical: ["a", "b", "c"] categorical: ["k"])");
    std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);

    const auto* wrapper = dynamic_cast<const PreProcessorModel*>(root.get());
    ASSERT_NE(wrapper, nullptr);
    const auto* scaler = dynamic_cast<const MinMaxScaler*>(wrapper->get_preprocessor());
    ASSERT_NE(scaler, nullptr);
    EXPECT_EQ(scaler->get_output_dimensions().numeric_count, 3);
    const auto* trees = dynamic_cast<const HalfSpaceTrees*>(wrapper->child());
    ASSERT_NE(trees, nullptr);
    EXPECT_EQ((std::tuple{trees->n_trees, trees->height, trees->window_size}), (std::tuple{3, 2, 4}));
    EXPECT_EQ(trees->get_dimensions().numeric_count, 3);
}

TEST(ModelFactory, PreprocessorNodeBuildsItsChildForTheLayout) {
    const auto configs = model_list(R"(
        model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "Normal" } }
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { n_classes: 3 split_method: "info_gain" leaf_pred_method: "mc" } }
        model_configs { algorithm: "invalid, never reached" })");
    const config::InputConfig input = layout(R"(numerical: ["a", "b"] categorical: ["k"])");
    std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);

    const auto* wrapper = dynamic_cast<const PreProcessorModel*>(root.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(dynamic_cast<const NormalScaler*>(wrapper->get_preprocessor()), nullptr);
    const auto* tree = dynamic_cast<const HoeffdingTreeClassifier*>(wrapper->child());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->get_dimensions().numeric_count, 2);
    EXPECT_EQ(tree->get_dimensions().categ_count, 1);
}

// Failures after some children, metrics or layouts were built: nothing of
// the half-built tree may survive (the sanitizer build checks for leaks).
TEST(ModelFactory, FailuresReleaseWhatWasBuilt) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const std::string cases[] = {
        R"(model_configs { algorithm: "BanditModelSelection"
               bandit_model_selection_config { bandit: "Softmax" metric_name: "WindowedAUC" } })" + tree + tree,
        R"(model_configs { algorithm: "ContextualBanditModelSelection"
               contextual_bandit_model_selection_config { contextualbandit: "lints" metric_name: "WindowedMSE" } })" +
            tree,
        R"(model_configs { algorithm: "PythonEnsembleModel" })" + tree + tree + R"(model_configs { algorithm: "x" })",
        R"(model_configs { algorithm: "HeteroAdaBoostClassifier" hetero_adaboost_classifier_config { num_children: 3 } })" +
            tree + tree,
        R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } })"
        R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "Normal" } })"
        R"(model_configs { algorithm: "HST" })",
    };
    const config::InputConfig input = layout(R"(numerical: ["a", "b"])");
    for (const std::string& text : cases)
        EXPECT_ANY_THROW(modelFromConfig(std::nullopt, model_list(text), input)) << text;
}

TEST(ModelFactory, CatalogueEntriesWithoutAClassSayWhichOne) {
    const auto configs = model_list(R"(model_configs { algorithm: "RCF" })");
    try {
        modelFromConfig(std::nullopt, configs, layout(""));
        GTEST_SKIP() << "RCF is part of the engine now";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "algorithm not available yet: RCF");
    }
}

}  // namespace
