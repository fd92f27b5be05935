#pragma once

// The stochastic_gradient_tree family as the catalogue sees it (common/family.hpp). The stochastic
// gradient trees.

#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"
#include "common/family.hpp"

namespace ko::families {

struct stochastic_gradient_tree {
    using model_classes = ko::persist::class_list<SGTClassifier, SGTRegressor>;
    static constexpr std::string_view model_rows[] = {"SGTClassifier", "SGTRegressor"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kSgtClassifierConfig, config::ModelConfig::kSgtRegressorConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
