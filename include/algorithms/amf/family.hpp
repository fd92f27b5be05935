#pragma once

// The amf family as the catalogue sees it (common/family.hpp). The aggregated Mondrian forests.

#include "algorithms/amf/amf.hpp"
#include "common/family.hpp"

namespace ko::families {

struct amf {
    using model_classes = ko::persist::class_list<AMFClassifier, AMFRegressor>;
    static std::unique_ptr<Model> build_classifier(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_regressor(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"AMFClassifier", config::ModelConfig::kAmfClassifierConfig, &build_classifier},
        {"AMFRegressor", config::ModelConfig::kAmfRegressorConfig, &build_regressor},
    };
};

}  // namespace ko::families
