#pragma once

// The ensembles family as the catalogue sees it (common/family.hpp). Boosting, bagging and
// one-vs-rest over child models.

#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "common/family.hpp"

namespace ko::families {

struct ensembles {
    using model_classes =
        ko::persist::class_list<AdaBoostClassifier, HeteroAdaBoostClassifier, LeveragingBaggingClassifier,
                                HeteroLeveragingBaggingClassifier, OVR>;
    static constexpr std::string_view model_rows[] = {
        "OVR", "LeveragingBaggingClassifier", "HeteroLeveragingBaggingClassifier", "AdaBoostClassifier",
        "HeteroAdaBoostClassifier"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kOvrModelSelectionConfig, config::ModelConfig::kLeveragingBaggingClassifierConfig,
        config::ModelConfig::kHeteroLeveragingBaggingClassifierConfig,
        config::ModelConfig::kAdaboostClassifierConfig, config::ModelConfig::kHeteroAdaboostClassifierConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
