#pragma once

// The factorization_machines family as the catalogue sees it (common/family.hpp). The field-aware
// factorization machines.

#include "algorithms/factorization_machines/ffm.hpp"
#include "common/family.hpp"

namespace ko::families {

struct factorization_machines {
    using model_classes = ko::persist::class_list<FFMRegressor, FFMClassifier>;
    static std::unique_ptr<Model> build_classifier(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_regressor(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"FFMClassifier", config::ModelConfig::kFfmClassifierConfig, &build_classifier},
        {"FFMRegressor", config::ModelConfig::kFfmRegressorConfig, &build_regressor},
    };
};

}  // namespace ko::families
