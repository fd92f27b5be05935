#pragma once

// The stochastic_gradient_tree family as the catalogue sees it (common/family.hpp). The stochastic
// gradient trees.

#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"
#include "common/family.hpp"

namespace ko::families {

struct stochastic_gradient_tree {
    using model_classes = ko::persist::class_list<SGTClassifier, SGTRegressor>;
    static std::unique_ptr<Model> build_classifier(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_regressor(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"SGTClassifier", config::ModelConfig::kSgtClassifierConfig, &build_classifier},
        {"SGTRegressor", config::ModelConfig::kSgtRegressorConfig, &build_regressor},
    };
};

}  // namespace ko::families
