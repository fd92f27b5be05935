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

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hst/hst.hpp"
#include "catalogue/families.hpp"
#include "config_text.hpp"
#include "catalogue/model_factory.hpp"
#include "catalogue/part_factory.hpp"
#include "common/layout_widening.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "preprocess/binary.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

// Parses protobuf text format into settings. The check is an EXPECT, so a typo in a test string is
// reported with the string itself, but the test carries on with whatever was parsed before the
// error.
config::PreProcessorConfig preprocessor(const std::string& text) {
    config::PreProcessorConfig settings;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &settings)) << text;
    return settings;
}

// Copies the repeated field into a vector so that whole layouts can be compared with EXPECT_EQ,
// order included, and are printed on a mismatch.
std::vector<std::string> numerical(const config::InputConfig& input) {
    return {input.numerical().begin(), input.numerical().end()};
}

// The layout after the preprocessor factory has seen it. Entries whose model
// file is not there still widen before they refuse.
config::InputConfig widened(const std::string& settings, const std::string& input_text) {
    // A local copy, because the factory takes the layout by reference and appends its feature
    // names to it.
    config::InputConfig input = layout(input_text);
    try {
        // Both counts are evaluated before the factory runs, so they describe the layout as it was
        // given, not the widened one.
        createPreProcessorFromConfig(preprocessor(settings), input.numerical_size(), input.imaginal_size(), input);
    } catch (const std::runtime_error& e) {
        // Only a runtime_error that starts with one of three model loading messages is tolerated.
        // An invalid_argument is a logic_error, so this handler does not catch it and it fails the
        // calling test.
        const std::string text = e.what();
        bool expected = false;
        for (const char* start :
             {"LlamaInternal: failed to load model from ", "Failed to load model: ", "Failed to load CLIP model: "})
            expected = expected || text.starts_with(start);
        EXPECT_TRUE(expected) << text;
    }
    // Reached after a refused load as well, so the caller can check the names even where the model
    // file is absent.
    return input;
}

// The names in double quotes in `text`, in order.
std::vector<std::string> quoted_names(const std::string& text) {
    // After each name, `open` is moved onto the closing quote, so the loop's next search starts
    // behind it and does not mistake it for an opening one: `takes "A" or "B"` gives A and B, not
    // the text between them. The quotes in `text` must come in pairs.
    std::vector<std::string> out;
    for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
        const size_t close = text.find('"', open + 1);
        out.push_back(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return out;
}

// Numbers the names from 0: names("0_", 3) is 0_0, 0_1, 0_2, and a count of 0 gives an empty list.
std::vector<std::string> names(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int j = 0; j < count; ++j) out.push_back(prefix + std::to_string(j));
    return out;
}

// Joins the parts in the order given, so concat({{"x"}, names("0_", 2)}) is x, 0_0, 0_1: the
// original fields first, then the generated ones.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A generated name is the index of the source field, an underscore and the index of the feature
// within that field. The second index starts again at 0 for each field, and the new names go
// behind the numerical ones already there.
TEST(LayoutWidening, PreprocessorsAppendOneNamePerAddedFeature) {
    struct Case {
        const char* settings;
        const char* input;
        std::vector<std::string> expected;
    };
    // The expected widths follow from the settings. OneHot makes one column more than the category
    // count, so 2 gives three names and 0 still gives one. An image gives the product of its three
    // sizes, 2 * 3 * 1 = 6, and that once per image field. CLIP adds 576 names per image field and
    // LlamaCpp 384 per text field. The three scalers and LlamaTextPreprocess leave the numerical
    // names as they were.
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
        // A name without a family is not skipped: it runs and fails below, so a misspelt name in
        // the table cannot pass unnoticed.
        if (family && !ko::catalogue::built(*family)) continue;
        EXPECT_EQ(numerical(widened(c.settings, c.input)), c.expected) << c.settings;
    }
}

// Pins the width table that the Binary rows above depend on: 4 categories give 2 columns and 5
// give 3. The results part from a base 2 logarithm as the counts grow, with 32 giving 4 rather
// than 5 and 1000 giving 8, so a width must be taken from this function and not recomputed. Zero
// categories still take one bit, negative counts none.
TEST(LayoutWidening, BinaryEncoderBitsAreNotLog2) {
    const std::pair<int64_t, int64_t> cases[] = {{0, 1},  {1, 2},  {4, 2},   {5, 3},    {15, 4}, {16, 4},
                                                 {32, 4}, {100, 5}, {1000, 8}, {-1, 0}, {-7, 0}};
    for (auto [k, bits] : cases) EXPECT_EQ(binary_encoder_bits(k), bits) << "k = " << k;
}

// Lag names are bare numbers counted from 0, without the field prefix that encoders use. A
// negative count adds nothing, which is why the second call leaves the list as the first one made
// it.
TEST(LayoutWidening, LagNamesAndRefusedSizes) {
    config::InputConfig input = layout(R"(numerical: ["x"])");
    append_lag_names(input, 3);
    append_lag_names(input, -2);
    EXPECT_EQ(numerical(input), (std::vector<std::string>{"x", "0", "1", "2"}));

    // Far too many features are refused before anything is appended.
    const std::vector<int64_t> huge = {kMaxNumericalFields, 1};
    // The per-field counts are added up before the check: the first alone is as large as the
    // limit, and the 1 behind it goes over.
    EXPECT_THROW(append_field_feature_names(input, huge), std::invalid_argument);
    // Here the limit is reached by one count, on top of the four names the layout already holds.
    EXPECT_THROW(append_lag_names(input, kMaxNumericalFields), std::invalid_argument);
    // Still x, 0, 1 and 2: neither refusal left a partly widened layout behind.
    EXPECT_EQ(input.numerical_size(), 4);
}

// These mistakes are reported as invalid_argument, unlike a model file that fails to load, which
// is a runtime_error. The helper `widened` relies on that difference.
TEST(LayoutWidening, MalformedPreprocessorSettingsAreRefused) {
    struct Case {
        const char* settings;
        const char* input;
    };
    // The encoder rows give fewer category counts than there are text fields; the first image row
    // gives two sizes where three are needed. The last two rows are about overflow: 65536 * 65536
    // is 2^32, which wraps to 0 in 32 bits and would look like a tiny image, and three times
    // 2147483647 multiplied together does not fit in 64 bits either. The size check therefore has
    // to hold without trusting a plain product.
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
        // Built anew for each case, since the factory may write to the layout it is given.
        config::InputConfig input = layout(c.input);
        EXPECT_THROW(createPreProcessorFromConfig(preprocessor(c.settings), 0, input.imaginal_size(), input),
                     std::invalid_argument)
            << c.settings;
    }
    // Without image fields the sizes are never read.
    EXPECT_TRUE(numerical(widened(R"(preprocessor_name: "ImageToNumeric")", "")).empty());
}

// The part factories answer an unknown name in different ways: the preprocessor factory prints a
// line and returns null, the metric and bandit factories throw a runtime_error, and the contextual
// bandit factory returns null. Callers of the ones that return null have to check the result.
TEST(PartFactories, UnknownNames) {
    config::InputConfig input = layout(R"(numerical: ["x"] textual: ["t"])");
    // Capturing has to start before the call and is ended by GetCapturedStderr. Google Test allows
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    // The name differs from a real one in case only, which shows that names are matched exactly.
    EXPECT_EQ(createPreProcessorFromConfig(preprocessor(R"(preprocessor_name: "minmax")"), 1, 0, input), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Preprocessor not implemented: minmax\n");
    // An unknown name must not widen the layout.
    EXPECT_EQ(numerical(input), std::vector<std::string>{"x"});

    // Each refusal names the value (or that the entry gave none), the setting
    // and the names it takes; every name it offers builds.
    const std::string metrics =
        " (metricName takes \"WindowedAUC\", \"WindowedMAE\", \"WindowedAccuracy\", \"WindowedMSE\" or "
        "\"WindowedRMSE\")";
    // A wrong case, an empty name and a plausible name that does not exist. The empty one has its
    // own wording, since quoting nothing would not tell the user what to correct.
    for (const char* name : {"windowedauc", "", "WindowedF1"}) {
        try {
            std::unique_ptr<ko::algo::metrics::Metric> metric(createMetricFromConfig(name));
            // Reached only when the factory did not throw; without it a name accepted by mistake
            // would pass silently.
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            // `*name` is the first character, so it is false for the empty string only and picks
            // the wording for a missing entry.
            EXPECT_EQ(e.what(), "invalid metric: " + (*name ? std::string(name) : "the entry has no \"metricName\"") +
                                    metrics);
        }
    }
    // The names are taken from the expected message itself, so a name that is advertised but
    // cannot be built fails here.
    for (const std::string& offered : quoted_names(metrics))
        EXPECT_NE(std::unique_ptr<ko::algo::metrics::Metric>(createMetricFromConfig(offered)), nullptr) << offered;
    const std::string bandits = " (BanditModelSelection's bandit takes \"EpsGreedy\", \"UCB\" or \"GaussianTS\")";
    // The same three kinds of bad name for bandits, here with 3 arms requested.
    for (const char* name : {"Softmax", "", "ucb"}) {
        try {
            createBanditFromConfig(3, name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "invalid bandit: " + (*name ? std::string(name) : "the entry has no \"bandit\"") +
                                    bandits);
        }
    }
    for (const std::string& offered : quoted_names(bandits))
        EXPECT_NE(std::unique_ptr<Bandit>(createBanditFromConfig(3, offered)), nullptr) << offered;
    // No exception here: the refusal for this name comes from the model factory, which the later
    // test on a node's parts covers.
    EXPECT_EQ(createContextualBanditFromConfig(2, 5, "linucb"), nullptr);
    EXPECT_EQ(createContextualBanditFromConfig(2, 5, ""), nullptr);
}

// A metric that has seen no data must read exactly 0, not NaN from a division by an empty window.
TEST(PartFactories, MetricsByName) {
    for (const char* name : {"WindowedAUC", "WindowedMAE", "WindowedAccuracy", "WindowedMSE", "WindowedRMSE"}) {
        std::unique_ptr<ko::algo::metrics::Metric> metric(createMetricFromConfig(name));
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(metric, nullptr) << name;
        EXPECT_EQ(metric->get(), 0.0f) << name;
    }
    // Each name gives its own class.
    std::unique_ptr<ko::algo::metrics::Metric> mae(createMetricFromConfig("WindowedMAE"));
    std::unique_ptr<ko::algo::metrics::Metric> mse(createMetricFromConfig("WindowedMSE"));
    // The ids belong to the serialized types, so two different ones show that the names do not
    // lead to one shared class.
    EXPECT_NE(mae->get_struct_pack_id(), mse->get_struct_pack_id());
}

// The list holds a single HST entry, yet the root is a PreProcessorModel: the factory puts the
// scaler in by itself. Code that looks for the trees has to go through the wrapper's child.
TEST(ModelFactory, ScaledModelsSitBehindAMinMaxScalerOfTheWholeWidth) {
    const auto configs = model_list(R"(model_configs { algorithm: "HST" hst_config { n_trees: 3 height: 2 window_size: 4 } })");
    // The categorical field is there to show that it is not counted: scaler and trees both see 3
    // numerical features.
    const config::InputConfig input = layout(R"(numerical: ["a", "b", "c"] categorical: ["k"])");
    std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);

    // The pointers taken from here on are borrowed from `root`, which has to stay alive until the
    // last check. Each cast is asserted before it is used, since a wrong type gives null.
    const auto* wrapper = dynamic_cast<const PreProcessorModel*>(root.get());
    ASSERT_NE(wrapper, nullptr);
    const auto* scaler = dynamic_cast<const MinMaxScaler*>(wrapper->get_preprocessor());
    ASSERT_NE(scaler, nullptr);
    EXPECT_EQ(scaler->get_output_dimensions().numeric_count, 3);
    const auto* trees = dynamic_cast<const HalfSpaceTrees*>(wrapper->child());
    ASSERT_NE(trees, nullptr);
    // Three different values, so that settings passed in the wrong order would show.
    EXPECT_EQ((std::tuple{trees->n_trees, trees->height, trees->window_size}), (std::tuple{3, 2, 4}));
    EXPECT_EQ(trees->get_dimensions().numeric_count, 3);
}

// Entry 0 becomes the wrapper and entry 1 its child. The tree hangs directly under the named
// scaler, with no MinMax scaler put between them as there is for HST.
TEST(ModelFactory, PreprocessorNodeBuildsItsChildForTheLayout) {
    const auto configs = model_list(R"(
        model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "Normal" } }
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { delta: 0.01 n_classes: 3 split_method: "info_gain" leaf_pred_method: "mc" } })");
    const config::InputConfig input = layout(R"(numerical: ["a", "b"] categorical: ["k"])");
    std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);

    const auto* wrapper = dynamic_cast<const PreProcessorModel*>(root.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(dynamic_cast<const NormalScaler*>(wrapper->get_preprocessor()), nullptr);
    const auto* tree = dynamic_cast<const HoeffdingTreeClassifier*>(wrapper->child());
    ASSERT_NE(tree, nullptr);
    // The child is built for the layout behind the preprocessor. Normal adds no names, so the two
    // numerical fields stay two, and the categorical one is passed on.
    EXPECT_EQ(tree->get_dimensions().numeric_count, 2);
    EXPECT_EQ(tree->get_dimensions().categ_count, 1);
}

// Failures after some children, metrics or layouts were built: nothing of
// the half-built tree may survive (the sanitizer build checks for leaks).
TEST(ModelFactory, FailuresReleaseWhatWasBuilt) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    // Each list fails at a different stage: an unknown bandit beside a valid metric, a contextual
    // bandit name in the wrong case, an unknown algorithm after two good children, a third child
    // that the list does not have, and, below two nested preprocessors, an HST whose default
    // settings ask for no trees.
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
    // The kind of exception differs between the cases, so any will do; what matters is that
    // unwinding frees the parts already made.
    for (const std::string& text : cases)
        EXPECT_ANY_THROW(modelFromConfig(std::nullopt, model_list(text), input)) << text;
}

// ---- limits checked before anything is built or allocated ---------------------------------

// What a build throws: the exception's kind and text ("" when it builds).
std::pair<std::string, std::string> outcome(const std::string& list, const std::string& input_text) {
    // The two handlers do not overlap, because invalid_argument derives from logic_error. Anything
    // else, such as a bad_alloc, passes through and fails the test, which the child count test
    // depends on.
    try {
        modelFromConfig(std::nullopt, model_list(list), layout(input_text));
        return {"", ""};
    } catch (const std::invalid_argument& e) {
        return {"invalid_argument", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    }
}

// Builds deep chains: n copies of one entry, each becoming the child of the one before. With n = 0
// the result is empty.
std::string repeated(const std::string& text, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += text;
    return out;
}

// A complete, valid leaf. Ending a list with it makes sure that a refusal comes from the node
// under test and not from a missing child.
const std::string kTree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
    hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";

// The names the model factory refuses for a node's parts, where the part
// factories answer with an empty pointer.
TEST(PartFactories, UnknownNamesOfANodesPartsAreRefusedNamingTheChoices) {
    // Used twice: as the tail of the expected refusals, and as the source of the names that the
    // part factory must be able to build.
    const std::string contextual = " (ContextualBanditModelSelection's contextualbandit takes \"LinTS\" or \"LinUCB\")";
    for (const std::string& offered : quoted_names(contextual))
        EXPECT_NE(std::unique_ptr<ContextualBandit>(createContextualBanditFromConfig(2, 5, offered)), nullptr);
    const struct {
        std::string list, refusal;
    } cases[] = {
        {R"(model_configs { algorithm: "ContextualBanditModelSelection"
                contextual_bandit_model_selection_config { contextualbandit: "linucb" metric_name: "WindowedMSE" } })" +
             kTree,
         "invalid contextual bandit: linucb" + contextual},
        {R"(model_configs { algorithm: "ContextualBanditModelSelection"
                contextual_bandit_model_selection_config { metric_name: "WindowedMSE" } })" +
             kTree,
         "invalid contextual bandit: the entry has no \"contextualbandit\"" + contextual},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.list, R"(numerical: ["x"])"), (std::pair<std::string, std::string>{"runtime_error", c.refusal}));
    // Every preprocessor name is offered, and builds.
    testing::internal::CaptureStderr();
    // An empty config leaves the name unset, which brings out the message listing the choices.
    // Stderr is captured around the call so that nothing the factories print ends up in the test
    // output.
    const auto [kind, text] = outcome(R"(model_configs { algorithm: "PreProcessor" preprocessor_config {} })" + kTree,
                                      R"(numerical: ["x"])");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kind, "runtime_error");
    // The prefix holds a quoted word of its own, the setting's name. It is cut off before the
    // choices are collected, or it would be counted as one of them.
    const std::string prefix = "invalid preprocessor: the entry has no \"preprocessorName\" (PreProcessor's preprocessorName takes ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    std::vector<std::string> offered = quoted_names(text.substr(prefix.size()));
    std::vector<std::string> rows;
    for (const auto& row : ko::catalogue::preprocessor_rows()) rows.emplace_back(row.name);
    // The order is compared too, so the message has to list the names in the order of the
    // catalogue's rows.
    EXPECT_EQ(offered, rows);
    // Guards against both lists being empty or short together. Adding a preprocessor row means
    // changing this number.
    EXPECT_EQ(rows.size(), 12u);
}

TEST(ModelFactory, TreesNestAsDeepAsTheModelNestingLimit) {
    const std::string scaler =
        R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } })";
    // The limit counts levels, with the leaf included: 63 scalers and a tree make 64 and build, 64
    // scalers and a tree make 65 and are refused.
    const unsigned limit = ko::kMaxModelNesting;
    // Fixed as a number because the refusal below spells it out.
    EXPECT_EQ(limit, 64u);
    // limit - 1 scalers and the tree: exactly `limit` levels.
    std::unique_ptr<Model> deepest =
        modelFromConfig(std::nullopt, model_list(repeated(scaler, limit - 1) + kTree), layout(R"(numerical: ["x"])"));
    // One record is learned first, so that the round trip covers a model with learned state and
    // the call has gone down through the whole chain.
    input_data r;
    r.numeric = {0.5f};
    deepest->learn_one(r);
    // The loader takes every tree the factory builds.
    const std::string bytes = deepest->serialize();
    // Comparing the bytes after a second serialization shows that loading lost nothing and that
    // the loader accepts this depth.
    EXPECT_EQ(Model::deserialize(bytes)->serialize(), bytes);
    EXPECT_EQ(outcome(repeated(scaler, limit) + kTree, R"(numerical: ["x"])"),
              (std::pair<std::string, std::string>{"invalid_argument", "model tree nested deeper than 64 levels"}));
}

// Every entry of the list becomes a node: one that no node takes is refused,
// whatever it holds, naming the first such entry, once the tree is built.
TEST(ModelFactory, AnEntryNoNodeTakesIsRefused) {
    const std::string hst = R"(model_configs { algorithm: "HST" hst_config { n_trees: 3 height: 2 window_size: 4 } })";
    const std::string normal =
        R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "Normal" } })";
    // The shared tail of the refusals. It starts with the bracket that closes the entry's
    // description, so each case only adds the index and the name.
    const std::string how =
        ") is not used by the model tree: the first entry is the root, and a node takes its child i (counting from "
        "0) from the entry i + 1 places after its own, so a child with children of its own reads the entries of its "
        "later siblings; the tree was complete without this entry: remove it, or place it after a composite that "
        "takes it as a child";
    // In normal + normal + three HST entries, entry 0 takes entry 1, which takes entry 2; 3 and 4
    // are left over and only 3 is named. An entry can also serve two nodes: below the bandit,
    // entry 1 is its first child and reads entry 2 as its own child, while entry 2 is also the
    // bandit's second child. Such sharing is accepted, as long as no entry is left without a node.
    const struct {
        std::string list;
        std::string refusal;  // "" when it builds
    } cases[] = {
        {hst + R"(model_configs { algorithm: "RCF" })", "model config entry 1 (\"RCF\"" + how},
        {hst + normal, "model config entry 1 (\"PreProcessor\"" + how},
        {hst + R"(model_configs { algorithm: "NoSuchAlgorithm" })", "model config entry 1 (\"NoSuchAlgorithm\"" + how},
        // settings under another row's key: not read either
        {hst + R"(model_configs { algorithm: "RCF" hst_config { n_trees: 3 } })", "model config entry 1 (\"RCF\"" + how},
        {hst + "model_configs {}", "model config entry 1 (with no \"algorithm\"" + how},
        {normal + kTree + kTree, "model config entry 2 (\"HoeffdingTreeClassifier\"" + how},
        {normal + normal + hst + hst + hst, "model config entry 3 (\"HST\"" + how},
        {R"(model_configs { algorithm: "HeteroAdaBoostClassifier" hetero_adaboost_classifier_config { num_children: 2 n_classes: 2 } })" +
             kTree + kTree + hst,
         "model config entry 3 (\"HST\"" + how},
        // each entry a node: a chain, and a selection whose every following entry is a child
        {normal + normal + hst, ""},
        {R"(model_configs { algorithm: "BanditModelSelection"
               bandit_model_selection_config { bandit: "UCB" metric_name: "WindowedAccuracy" } })" +
             normal + kTree + kTree,
         ""},
        {R"(model_configs { algorithm: "HeteroAdaBoostClassifier" hetero_adaboost_classifier_config { num_children: 3 n_classes: 2 } })" +
             kTree + kTree + kTree,
         ""},
    };
    for (const auto& c : cases) {
        const auto [kind, text] = outcome(c.list, R"(numerical: ["x", "y"])");
        // An empty refusal stands for a successful build, where `outcome` gives back two empty
        // strings.
        EXPECT_EQ(kind, c.refusal.empty() ? "" : "invalid_argument") << c.list;
        EXPECT_EQ(text, c.refusal) << c.list;
    }
}

// A child count is a claim about the list; room is made only for the entries
// the list has, so a count near 2^31 fails at the first missing entry, as a
// slightly too large one does, instead of asking for gigabytes first.
TEST(ModelFactory, ChildCountsBeyondTheListFailAtTheFirstMissingEntry) {
    const struct {
        const char* algorithm;
        const char* member;
    } nodes[] = {{"HeteroAdaBoostClassifier", "hetero_adaboost_classifier_config"},
                 {"HeteroLeveragingBaggingClassifier", "hetero_leveraging_bagging_classifier_config"}};
    for (const auto& n : nodes) {
        const auto family = ko::catalogue::model_family(n.algorithm);
        // In a build without this family the refusal would be a different one, so the node is
        // passed over.
        if (family && !ko::catalogue::built(*family)) continue;
        // Two trees follow the node, so 3 is one too many; the other count is the largest 32-bit
        // signed value. Both must end in the same error.
        for (const char* count : {"3", "2147483647"}) {
            SCOPED_TRACE(std::string(n.algorithm) + " num_children " + count);
            const std::string node = std::string("model_configs { algorithm: \"") + n.algorithm + "\" " + n.member +
                                     " { num_children: " + count + " } }";
            // Reserving room for the claimed count would end in a bad_alloc or length_error, which
            // `outcome` does not catch, so the exact kind matters here.
            EXPECT_EQ(outcome(node + kTree + kTree, R"(numerical: ["x"])"),
                      (std::pair<std::string, std::string>{"runtime_error", "empty model config"}));
            // Nested: every level claims the most there can be, and fails as well.
            EXPECT_EQ(outcome(node + node + node + kTree, R"(numerical: ["x"])"),
                      (std::pair<std::string, std::string>{"runtime_error", "empty model config"}));
        }
    }
}

// The forecaster's orders are checked before its lag names or histories are
// made, by the rule the forecaster itself applies: negative orders, a season
// below 1 that a seasonal order reads, lag features or histories beyond what
// any series needs and differencing beyond its bound are refused by name.
TEST(ModelFactory, ForecasterOrdersAreCheckedBeforeTheLayoutWidens) {
    const auto family = ko::catalogue::model_family("SNARIMAX");
    // Skipping ends the test at once and reports it as skipped, not as passed.
    if (family && !ko::catalogue::built(*family)) GTEST_SKIP() << "SNARIMAX is not part of this build";
    // The sums and products have to be formed in more than 32 bits: four orders of 2147483647 add
    // up to 8589934588, and m 2147483647 with sq 2 gives 4294967294. The bound is inclusive, so m
    // 1048576 with sp 1 passes and 1048577 does not. The order of the checks shows as well: sd
    // 600000 is also above 4096, but its 2 * 600000 = 1200000 past labels are reported first,
    // while sd 4097 needs only 8194 and so reaches the differencing bound.
    const struct {
        const char* settings;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"p: 2 q: 1 m: 1", nullptr},
        {"p: 2 d: 1 q: 1 m: 12 sp: 1 sd: 1 sq: 1", nullptr},
        {"p: 65536 m: 1", nullptr},
        {"p: 16384 q: 16384 sp: 16384 sq: 16384 m: 4", nullptr},
        {"m: 65536 sp: 1 sd: 1 sq: 1", nullptr},
        {"m: 1048576 sp: 1 sd: 1 sq: 1", nullptr},  // the forecaster's own bound, SNARIMAX::kMaxHistory
        {"m: -7", nullptr},  // no seasonal order reads it
        {"p: -1", "SNARIMAX p must not be negative, got -1"},
        {"sq: -2147483648", "SNARIMAX sq must not be negative, got -2147483648"},
        {"d: -1 m: 1", "SNARIMAX d must not be negative, got -1"},
        {"p: 2147483647",
         "SNARIMAX needs p + sp + q + sq lag features (2147483647), the most it takes is 1048576"},
        {"p: 1048576 q: 1",
         "SNARIMAX needs p + sp + q + sq lag features (1048577), the most it takes is 1048576"},
        {"p: 2147483647 q: 2147483647 sp: 2147483647 sq: 2147483647 m: 1",
         "SNARIMAX needs p + sp + q + sq lag features (8589934588), the most it takes is 1048576"},
        {"m: 1048577 sp: 1",
         "SNARIMAX needs max(m*sp, p) past differenced values (1048577), the most it takes is 1048576"},
        {"m: 2147483647 sq: 2",
         "SNARIMAX needs max(m*sq, q) past errors (4294967294), the most it takes is 1048576"},
        {"m: 2 sd: 600000",
         "SNARIMAX needs d + m*sd past labels (1200000), the most it takes is 1048576"},
        {"m: -1 sp: 1", "SNARIMAX m must be at least 1 with a seasonal order, got -1"},
        {"m: -2147483648 sd: 1 d: 1", "SNARIMAX m must be at least 1 with a seasonal order, got -2147483648"},
        {"m: 0 sq: 1", "SNARIMAX m must be at least 1 with a seasonal order, got 0"},
        {"d: 4097", "SNARIMAX d must not exceed 4096, got 4097"},
        {"m: 2 sd: 4097", "SNARIMAX sd must not exceed 4096, got 4097"},
        {"d: 4096", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        // The horizon is the same throughout and a valid child follows, so the orders are what
        // differs between the cases.
        const std::string list =
            std::string(R"(model_configs { algorithm: "SNARIMAX" snarimax_config { horizon: 1 )") + c.settings +
            " } }" + kTree;
        // The layout is empty, so the lag features are the only numerical ones the child can get.
        const auto [kind, text] = outcome(list, "");
        if (c.refusal != nullptr) {
            EXPECT_EQ(kind, "invalid_argument");
            EXPECT_EQ(text, c.refusal);
        } else {
            // Accepted means only that the orders were not refused. A later runtime_error is
            // allowed here, so this branch does not prove that the whole model was built.
            EXPECT_NE(kind, "invalid_argument") << text;
        }
    }
}

}  // namespace
