#pragma once

// The python_hosted family as the catalogue sees it (common/family.hpp). User Python models, run
// by the embedded interpreter.

#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#include "common/family.hpp"

namespace ko::families {

struct python_hosted {
    using model_classes = ko::persist::class_list<PythonModel, PythonEnsembleModel>;
    static constexpr std::string_view model_rows[] = {"Python", "PythonEnsembleModel"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kPythonConfig, config::ModelConfig::kPythonEnsembleConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
