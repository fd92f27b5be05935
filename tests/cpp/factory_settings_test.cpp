// The model factory reads an entry's settings under its own row's key only: an
// entry that carries another row's key is refused before anything is built,
// and an entry with no settings is built from the all-default ones.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "catalogue/families.hpp"
#include "catalogue/model_factory.hpp"
#include "common/model.hpp"
#include "config_text.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

// What a build throws: the exception's kind and text ("" when it builds).
std::pair<std::string, std::string> outcome(const std::string& list) {
    try {
        modelFromConfig(std::nullopt, model_list(list), layout(R"(numerical: ["x", "y"])"));
        return {"", ""};
    } catch (const std::invalid_argument& e) {
        return {"invalid_argument", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime_error", e.what()};
    }
}

const std::string kTree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
    hoeffding_classifier_config { n_classes: 2 delta: 0.01 split_method: "gini" leaf_pred_method: "mc" } })";

TEST(ModelFactorySettings, AnotherRowsKeyIsRefusedNamingBothKeys) {
    using Outcome = std::pair<std::string, std::string>;
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "HST" rcf_config { number_of_trees: 3 } })"),
              (Outcome{"invalid_argument", "HST reads its settings from hstConfig, but the entry carries rcfConfig"}));
    // Refused at the node, before its children are looked for.
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "OVR" hst_config { n_trees: 3 } })"),
              (Outcome{"invalid_argument",
                       "OVR reads its settings from ovrModelSelectionConfig, but the entry carries hstConfig"}));
    // A child's entry is checked as its own node.
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: 2 } }
                         model_configs { algorithm: "HoeffdingTreeClassifier" gaussian_config { n_classes: 2 } })"),
              (Outcome{"invalid_argument", "HoeffdingTreeClassifier reads its settings from "
                                           "hoeffdingClassifierConfig, but the entry carries gaussianConfig"}));
}

TEST(ModelFactorySettings, AnEntryWithoutSettingsReadsTheDefaults) {
    using Outcome = std::pair<std::string, std::string>;
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "HST" })"),
              (Outcome{"invalid_argument", "HalfSpaceTrees needs at least one tree, n_trees is 0"}));
    const std::string projection = R"(model_configs { algorithm: "RandomProjectionEmbedding"
        random_projection_config { n_embeddings: 2 type_embedding: "Gaussian" } })";
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "EmbeddingModel" })" + projection + kTree), (Outcome{"", ""}));
    EXPECT_EQ(outcome(R"(model_configs { algorithm: "EmbeddingModel" embedding_model_config {} })" + projection + kTree),
              (Outcome{"", ""}));
}

}  // namespace
