#include "algorithms/stochastic_gradient_tree/family.hpp"

#include <cstdint>
#include <vector>

namespace {

// Stochastic gradient trees sit behind a min-max scaler; every categorical
// field may be split on and the root's raw prediction starts at 0.
template <class Tree, class Config>
std::unique_ptr<Model> build_sgt(const ko::factory::ModelNode& node, const Config& c) {
    return node.behind_min_max(std::make_unique<Tree>(node.N, node.C, c.delta(), c.grace_period(), c.lambda(),
                                                      c.gamma(), std::vector<int32_t>{}, 0.0f, true));
}

}  // namespace

std::unique_ptr<Model> ko::families::stochastic_gradient_tree::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "SGTClassifier")
        return build_sgt<SGTClassifier>(node, node.settings().sgt_classifier_config());
    return build_sgt<SGTRegressor>(node, node.settings().sgt_regressor_config());
}
