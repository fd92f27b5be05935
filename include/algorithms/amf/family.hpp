#pragma once

// The amf family as the catalogue sees it (common/family.hpp). The aggregated Mondrian forests.

#include "algorithms/amf/amf.hpp"
#include "common/family.hpp"

namespace ko::families {

struct amf {
    using model_classes = ko::persist::class_list<AMFClassifier, AMFRegressor>;
    static constexpr std::string_view model_rows[] = {"AMFClassifier", "AMFRegressor"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kAmfClassifierConfig, config::ModelConfig::kAmfRegressorConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
