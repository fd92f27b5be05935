#pragma once

// The neural family as the catalogue sees it (common/family.hpp). The networks over libtorch.

#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"
#include "common/family.hpp"

namespace ko::families {

struct neural {
    using model_classes = ko::persist::class_list<ONNModel, NNModel>;
    static std::unique_ptr<Model> build_onn(const ko::factory::ModelNode& node);
    static std::unique_ptr<Model> build_network(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"ONN", config::ModelConfig::kOnnConfig, &build_onn},
        {"NeuralNetwork", config::ModelConfig::kNnConfig, &build_network},
    };
};

}  // namespace ko::families
