#pragma once

// The lightgbm family as the catalogue sees it (common/family.hpp). The windowed LightGBM booster.

#include "algorithms/lightgbm/lgbm.hpp"
#include "common/family.hpp"

namespace ko::families {

struct lightgbm {
    using model_classes = ko::persist::class_list<AdaptiveLGBM>;
    static std::unique_ptr<Model> build_booster(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"AdaptiveLGBM", config::ModelConfig::kAdaptiveLgbmConfig, &build_booster},
    };
};

}  // namespace ko::families
