#include "algorithms/factorization_machines/family.hpp"

namespace {

// The factorization machines sit behind a min-max scaler; their latents are
// always drawn with seed 1.
template <class Machine, class Config>
std::unique_ptr<Model> build_machine(const ko::factory::ModelNode& node, const Config& c) {
    return node.behind_min_max(std::make_unique<Machine>(node.N, c.n_factors(), c.l1_weight(), c.l2_weight(),
                                                         c.l1_latent(), c.l2_latent(), c.intercept(),
                                                         c.intercept_lr(), c.clip_gradient(), 1));
}

}  // namespace

std::unique_ptr<Model> ko::families::factorization_machines::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "FFMClassifier")
        return build_machine<FFMClassifier>(node, node.settings().ffm_classifier_config());
    return build_machine<FFMRegressor>(node, node.settings().ffm_regressor_config());
}
