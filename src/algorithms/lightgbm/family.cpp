/*
 * Builds an AdaptiveLGBM from the settings of a model node and the node's N, hands the model's
 * learn_work to the node, and returns the model with the caller as its owner.
 */
#include "algorithms/lightgbm/family.hpp"

std::unique_ptr<Model> ko::families::lightgbm::build_booster(const ko::factory::ModelNode& node) {
    const config::AdaptiveLGBMConfig& c = node.settings().adaptive_lgbm_config();
    auto model = std::make_unique<AdaptiveLGBM>(c.n_classes(), node.N, c.learning_rate(), c.max_depth(),
                                                c.max_window_size(), c.min_window_size(), c.max_buffer(), c.pre_train(),
                                                c.detect_drift(), c.use_updater(), c.trees_per_train());
    // The record that completes a window trains it within its call.
    node.own_learning_work(model->learn_work);
    return model;
}
