#pragma once

// The neural family as the catalogue sees it (common/family.hpp). The networks over libtorch.

#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"
#include "common/family.hpp"

namespace ko::families {

struct neural {
    using model_classes = ko::persist::class_list<ONNModel, NNModel>;
    static constexpr std::string_view model_rows[] = {"ONN", "NeuralNetwork"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kOnnConfig, config::ModelConfig::kNnConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
