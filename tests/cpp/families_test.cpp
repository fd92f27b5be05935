// The families of the catalogue: which family each factory row needs, and the
// refusal of a row whose family the build left out. This file also runs against
// a catalogue built with every engine option off (lean_catalogue_tests), where
// the refusals below actually happen.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/families.hpp"
#include "config_text.hpp"
#include "catalogue/model_factory.hpp"
#include "catalogue/part_factory.hpp"
#include "common/diagnostics.hpp"
#include "common/model.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::catalogue::Family;

constexpr std::string_view kNotInBuild = "not available in this build: ";

using ko::testing::layout;
using ko::testing::model_list;

std::vector<config::ModelConfig> one_node(std::string_view algorithm) {
    config::ModelConfig node;
    node.set_algorithm(std::string(algorithm));
    return {node};
}

// The text of what `build` throws; empty when it throws nothing.
template <class F>
std::string failure_of(F&& build) {
    try {
        build();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Keeps the factories' diagnostic lines (default model ids, unknown names) out
// of the test output.
class FamilyRows : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = ko::diag::set_sink([](ko::diag::Channel, std::string_view) {});
    }
    void TearDown() override { ko::diag::set_sink(previous_); }

private:
    ko::diag::Sink previous_;
};

TEST(Families, OneEntryPerFamily) {
    std::set<std::string_view> names;
    for (const auto& facts : ko::catalogue::families()) {
        EXPECT_EQ(&ko::catalogue::facts(facts.family), &facts) << facts.name;
        EXPECT_TRUE(names.insert(facts.name).second) << "two families named " << facts.name;
        if (facts.option.empty()) {
            EXPECT_TRUE(facts.built) << facts.name << " has no option, so it is always built";
        }
    }
}

TEST(Families, EachRowNamesTheFamilyOfItsClass) {
    const struct {
        std::string_view name;
        std::optional<Family> as_model, as_preprocessor;
    } cases[] = {
        {"HoeffdingTreeClassifier", Family::hoeffding_tree, std::nullopt},
        {"HST", Family::hst, std::nullopt},
        {"PreProcessor", Family::preprocess, std::nullopt},
        {"MinMax", std::nullopt, Family::preprocess},
        {"LlamaCpp", std::nullopt, Family::llama},
        {"LLAMAEmbedding", Family::llama, std::nullopt},
        // Names are compared exactly.
        {"hst", std::nullopt, std::nullopt},
        {"Minmax", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ko::catalogue::model_family(c.name), c.as_model) << c.name;
        EXPECT_EQ(ko::catalogue::preprocessor_family(c.name), c.as_preprocessor) << c.name;
    }

    // The rows behind an engine option, each with its option, and no others.
    const std::map<std::string_view, std::string_view> expected = {
        {"NeuralNetwork", "KOLVANE_WITH_TORCH"},
        {"ONN", "KOLVANE_WITH_TORCH"},
        {"ONNX", "KOLVANE_WITH_ONNXRUNTIME"},
        {"AdaptiveXGBoost", "KOLVANE_WITH_XGBOOST"},
        {"AdaptiveLGBM", "KOLVANE_WITH_LIGHTGBM"},
        {"LlamaText", "KOLVANE_WITH_LLAMA"},
        {"ClipEmbedding", "KOLVANE_WITH_LLAMA"},
        {"LLAMAEmbedding", "KOLVANE_WITH_LLAMA"},
        {"LlamaCpp", "KOLVANE_WITH_LLAMA"},
        {"LlamaTextPreprocess", "KOLVANE_WITH_LLAMA"},
        {"ClipEmbeddingPreprocessor", "KOLVANE_WITH_LLAMA"},
        {"Python", "KOLVANE_WITH_PYTHON_MODELS"},
        {"PythonEnsembleModel", "KOLVANE_WITH_PYTHON_MODELS"},
    };
    std::map<std::string_view, std::string_view> behind_option;
    for (const auto rows : {ko::catalogue::model_rows(), ko::catalogue::preprocessor_rows()})
        for (const auto& row : rows)
            if (const std::string_view option = ko::catalogue::facts(row.family).option; !option.empty())
                behind_option.emplace(row.name, option);
    EXPECT_EQ(behind_option, expected);
}

// The row lists are the factories' own tables: every listed name is known to
// its factory, and a name they lack is not.
TEST_F(FamilyRows, RowListsAreTheFactoriesTables) {
    const config::InputConfig input = layout(R"(numerical: ["a", "b"] textual: ["t"])");
    for (const auto& row : ko::catalogue::model_rows()) {
        std::vector<config::ModelConfig> node = one_node(row.name);
        // Its one unknown setting answers like an unknown name.
        if (row.name == "RandomProjectionEmbedding")
            node[0].mutable_random_projection_config()->set_type_embedding("Gaussian");
        EXPECT_NE(failure_of([&] { modelFromConfig(std::nullopt, node, input); }).rfind("invalid algorithm", 0), 0u)
            << row.name;
    }
    EXPECT_EQ(failure_of([&] { modelFromConfig(std::nullopt, one_node("MinMax"), input); })
                  .rfind("invalid algorithm: MinMax (algorithm takes \"", 0),
              0u);

    // The preprocessor factory builds or throws for a name it knows, and
    // returns an empty pointer for one it does not.
    const auto known_preprocessor = [&](std::string_view name) {
        config::PreProcessorConfig settings;
        settings.set_preprocessor_name(std::string(name));
        config::InputConfig widened = input;
        std::unique_ptr<PreProcessor> made;
        const std::string failure = failure_of([&] { made = createPreProcessorFromConfig(settings, 2, 0, widened); });
        return made != nullptr || !failure.empty();
    };
    for (const auto& row : ko::catalogue::preprocessor_rows()) EXPECT_TRUE(known_preprocessor(row.name)) << row.name;
    EXPECT_FALSE(known_preprocessor("HST"));
}

// Every row of a family this build left out is refused with its name, before
// the row looks at its settings or children, and before a preprocessor widens
// the layout; every other row behaves as its own class decides.
TEST_F(FamilyRows, RowsOfAFamilyLeftOutAreRefusedByName) {
    const config::InputConfig input = layout(R"(numerical: ["a", "b"] textual: ["t"] imaginal: ["i"])");
    for (const auto& row : ko::catalogue::model_rows()) {
        const std::string failure = failure_of([&] { modelFromConfig(std::nullopt, one_node(row.name), input); });
        if (ko::catalogue::built(row.family))
            EXPECT_EQ(failure.rfind(kNotInBuild, 0), std::string::npos) << row.name << ": " << failure;
        else
            EXPECT_EQ(failure, std::string(kNotInBuild) + std::string(row.name));
    }
    for (const auto& row : ko::catalogue::preprocessor_rows()) {
        config::PreProcessorConfig settings;
        settings.set_preprocessor_name(std::string(row.name));
        settings.add_text_categories(3);
        config::InputConfig widened = input;
        const std::string failure = failure_of([&] { createPreProcessorFromConfig(settings, 2, 1, widened); });
        if (ko::catalogue::built(row.family)) {
            EXPECT_EQ(failure.rfind(kNotInBuild, 0), std::string::npos) << row.name << ": " << failure;
        } else {
            EXPECT_EQ(failure, std::string(kNotInBuild) + std::string(row.name));
            EXPECT_EQ(widened.numerical_size(), input.numerical_size()) << row.name;
        }
    }
}

// A row left out anywhere in a tree refuses the whole tree, and nothing built
// before it survives (the sanitizer build checks for leaks).
TEST_F(FamilyRows, ALeftOutRowInsideATreeRefusesTheTree) {
    const config::InputConfig input = layout(R"(numerical: ["a", "b"] textual: ["t"])");
    const struct {
        const char* configs;
        Family family;
        const char* name;
    } cases[] = {
        {R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } }
            model_configs { algorithm: "NeuralNetwork" nn_config { layers { activation: "relu" } } })",
         Family::neural, "NeuralNetwork"},
        {R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "LlamaCpp" } }
            model_configs { algorithm: "HoeffdingTreeClassifier" })",
         Family::llama, "LlamaCpp"},
        {R"(model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "Normal" } }
            model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } }
            model_configs { algorithm: "Python" })",
         Family::python_hosted, "Python"},
    };
    for (const auto& c : cases) {
        const std::string failure = failure_of([&] { modelFromConfig(std::nullopt, model_list(c.configs), input); });
        EXPECT_FALSE(failure.empty()) << c.configs;
        EXPECT_EQ(failure == std::string(kNotInBuild) + c.name, !ko::catalogue::built(c.family)) << failure;
    }
}

#ifdef KOLVANE_TEST_ENGINES_OFF
// This executable links a catalogue built with every engine option off.
TEST(Families, EveryFamilyBehindAnOptionIsLeftOut) {
    for (const auto& facts : ko::catalogue::families())
        EXPECT_EQ(facts.built, facts.option.empty()) << facts.name;
    // The families that need no engine still work.
    const auto configs = model_list(R"(
        model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } }
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })");
    EXPECT_NE(modelFromConfig(std::nullopt, configs, layout(R"(numerical: ["a"])")), nullptr);
    EXPECT_NE(modelFromConfig(std::nullopt, one_node("RestAPIClient"), layout("")), nullptr);
}
#endif

}  // namespace
