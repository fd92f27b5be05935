#pragma once

// The factorization_machines family as the catalogue sees it (common/family.hpp). The field-aware
// factorization machines.

#include "algorithms/factorization_machines/ffm.hpp"
#include "common/family.hpp"

namespace ko::families {

struct factorization_machines {
    using model_classes = ko::persist::class_list<FFMRegressor, FFMClassifier>;
    static constexpr std::string_view model_rows[] = {"FFMClassifier", "FFMRegressor"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kFfmClassifierConfig, config::ModelConfig::kFfmRegressorConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
