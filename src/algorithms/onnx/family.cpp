/*
 * Builds an ONNX model from a node's settings: model bytes in the config win, else a namespace
 * selects loading by saved name, else it throws.
 */
#include "algorithms/onnx/family.hpp"

#include <stdexcept>

std::unique_ptr<Model> ko::families::onnx::build_onnx(const ko::factory::ModelNode& node) {
    const config::ONNXConfig& c = node.settings().onnx_config();
    if (!c.model_data().empty()) return std::unique_ptr<Model>(ONNXModel::fromModelData(c.model_data()));
    if (node.name_space()) return std::unique_ptr<Model>(ONNXModel::fromModelName(c.model_save_name()));
    throw std::runtime_error("ONNX model data must be provided in the config or namespace must be specified");
}
