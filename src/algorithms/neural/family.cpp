#include "algorithms/neural/family.hpp"

std::unique_ptr<Model> ko::families::neural::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "ONN") return std::make_unique<ONNModel>(node.N, node.settings().onn_config());
    return std::make_unique<NNModel>(config::NeuralNetworkConfig(node.settings().nn_config()), node.N);
}
