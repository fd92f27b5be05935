#pragma once

// The xgboost family as the catalogue sees it (common/family.hpp). The windowed XGBoost booster.

#include "algorithms/xgboost/xgboost.hpp"
#include "common/family.hpp"

namespace ko::families {

struct xgboost {
    using model_classes = ko::persist::class_list<AdaptiveXGBoost>;
    static std::unique_ptr<Model> build_booster(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"AdaptiveXGBoost", config::ModelConfig::kAdaptiveXgboostConfig, &build_booster},
    };
};

}  // namespace ko::families
