/*
 * Pairs the name and config constant of each Hoeffding tree model with the function that builds
 * it, in a compile-time table kept beside a type list of the same two classes.
 */
#pragma once

// The hoeffding_tree family as the catalogue sees it (common/family.hpp). The Hoeffding trees.

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "common/family.hpp"

namespace ko::families {

struct hoeffding_tree {
    using model_classes = ko::persist::class_list<HoeffdingTreeClassifier, HoeffdingTreeRegressor>;
    static std::unique_ptr<Model> build_classifier(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_regressor(const ko::factory::ModelNode& node);
    // Must stay below the two builders: a static member's initializer sees only the class names
    // declared before it.
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"HoeffdingTreeClassifier", config::ModelConfig::kHoeffdingClassifierConfig, &build_classifier},
        {"HoeffdingTreeRegressor", config::ModelConfig::kHoeffdingRegressorConfig, &build_regressor},
    };
};

}  // namespace ko::families
