#pragma once

// The stochastic_gradient_tree family as the catalogue sees it (common/family.hpp). The stochastic
// gradient trees.

#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"
#include "common/family.hpp"

namespace ko::families {

struct stochastic_gradient_tree {
    using model_classes = ko::persist::class_list<SGTClassifier, SGTRegressor>;
    static constexpr std::string_view model_rows[] = {"SGTClassifier", "SGTRegressor"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
