#pragma once

// The python_hosted family as the catalogue sees it (common/family.hpp). User Python models, run
// by the embedded interpreter.

#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#include "common/family.hpp"

namespace ko::families {

struct python_hosted {
    using model_classes = ko::persist::class_list<PythonModel, PythonEnsembleModel>;
    static std::unique_ptr<Model> build_python(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_python_ensemble(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"Python", config::ModelConfig::kPythonConfig, &build_python},
        {"PythonEnsembleModel", config::ModelConfig::kPythonEnsembleConfig, &build_python_ensemble},
    };
};

}  // namespace ko::families
