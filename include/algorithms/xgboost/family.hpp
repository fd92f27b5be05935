#pragma once

// The xgboost family as the catalogue sees it (common/family.hpp). The windowed XGBoost booster.

#include "algorithms/xgboost/xgboost.hpp"
#include "common/family.hpp"

namespace ko::families {

struct xgboost {
    using model_classes = ko::persist::class_list<AdaptiveXGBoost>;
    static constexpr std::string_view model_rows[] = {"AdaptiveXGBoost"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
