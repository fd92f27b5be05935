/*
 * Builds the two models that run a user's Python class: one that stands alone and one that works
 * over base models. Each builder reads its own settings from the node and then picks one of two
 * constructors, inline source or a class looked up by namespace, module and environment. Settings
 * that allow neither are refused with a runtime_error.
 */
#include "algorithms/python_hosted/family.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/kolvane_config.hpp"

// A user class comes with the configuration (code and class name), or else
// from the caller's namespace in the stores.
std::unique_ptr<Model> ko::families::python_hosted::build_python(const ko::factory::ModelNode& node) {
    const config::PythonConfig& c = node.settings().python_config();
    // Code and class name count together: source given without a class name is ignored and the
    // lookup below is used, which then needs a namespace.
    if (c.code().empty() || c.class_name().empty()) {
        const auto name_space = node.name_space();
        if (!name_space)
            throw std::runtime_error(
                "PythonModel code and class_name must be provided in the config or namespace must be specified");
        return std::make_unique<PythonModel>(node.N, std::string(*name_space), c.module_name(), c.class_name(),
                                             KolvaneConfig::get_instance().data_dir, c.venv_name());
    }
    return std::make_unique<PythonModel>(c.code(), c.class_name());
}

// Over the models of the following entries.
std::unique_ptr<Model> ko::families::python_hosted::build_python_ensemble(const ko::factory::ModelNode& node) {
    if (node.configs.size() < 2) throw std::runtime_error("PythonEnsembleModel must have at least one base model");
    const config::PythonEnsembleConfig& c = node.settings().python_ensemble_config();
    std::vector<std::shared_ptr<Model>> children;
    // Entry 0 is not built as a child, so three entries give two base models, handed on in the
    // order of the entries.
    for (size_t position = 1; position < node.configs.size(); ++position) children.push_back(node.child(position));
    if (c.code().empty() || c.class_name().empty()) {
        const auto name_space = node.name_space();
        if (!name_space)
            throw std::runtime_error(
                "PythonEnsembleModel code and class_name must be provided in the config or namespace must be "
                "specified");
        return std::make_unique<PythonEnsembleModel>(children, std::string(*name_space), c.module_name(),
                                                     c.class_name(), KolvaneConfig::get_instance().data_dir,
                                                     c.venv_name());
    }
    return std::make_unique<PythonEnsembleModel>(c.code(), c.class_name(), children);
}
