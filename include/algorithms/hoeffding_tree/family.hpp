#pragma once

// The hoeffding_tree family as the catalogue sees it (common/family.hpp). The Hoeffding trees.

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "common/family.hpp"

namespace ko::families {

struct hoeffding_tree {
    using model_classes = ko::persist::class_list<HoeffdingTreeClassifier, HoeffdingTreeRegressor>;
    static constexpr std::string_view model_rows[] = {"HoeffdingTreeClassifier", "HoeffdingTreeRegressor"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kHoeffdingClassifierConfig, config::ModelConfig::kHoeffdingRegressorConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
