#pragma once

// The lightgbm family as the catalogue sees it (common/family.hpp). The windowed LightGBM booster.

#include "algorithms/lightgbm/lgbm.hpp"
#include "common/family.hpp"

namespace ko::families {

struct lightgbm {
    using model_classes = ko::persist::class_list<AdaptiveLGBM>;
    static constexpr std::string_view model_rows[] = {"AdaptiveLGBM"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kAdaptiveLgbmConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
