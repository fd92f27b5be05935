#pragma once

// The xgboost family as the catalogue sees it (common/family.hpp). The windowed XGBoost booster.

#include "algorithms/xgboost/xgboost.hpp"
#include "common/family.hpp"

namespace ko::families {

struct xgboost {
    using model_classes = ko::persist::class_list<AdaptiveXGBoost>;
    static constexpr std::string_view model_rows[] = {"AdaptiveXGBoost"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kAdaptiveXgboostConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
