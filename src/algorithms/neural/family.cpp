/*
 * Turns a model node into a neural model the caller owns.
 */
#include "algorithms/neural/family.hpp"

std::unique_ptr<Model> ko::families::neural::build_onn(const ko::factory::ModelNode& node) {
    return std::make_unique<ONNModel>(node.N, node.settings().onn_config());
}

std::unique_ptr<Model> ko::families::neural::build_network(const ko::factory::ModelNode& node) {
    // The numeric feature count goes last here but first for ONNModel.
    return std::make_unique<NNModel>(config::NeuralNetworkConfig(node.settings().nn_config()), node.N);
}
