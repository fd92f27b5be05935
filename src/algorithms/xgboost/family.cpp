/*
 * Builds an AdaptiveXGBoost model from the node's settings and registers the model's learn_work
 * with the node before returning it, while the pointer still has the concrete type that gives
 * access to that member.
 */
#include "algorithms/xgboost/family.hpp"

std::unique_ptr<Model> ko::families::xgboost::build_booster(const ko::factory::ModelNode& node) {
    const config::AdaptiveXGBoostConfig& c = node.settings().adaptive_xgboost_config();
    auto model = std::make_unique<AdaptiveXGBoost>(c.n_classes(), node.N, c.learning_rate(), c.max_depth(),
                                                   c.max_window_size(), c.min_window_size(), c.max_buffer(),
                                                   c.pre_train(), c.detect_drift(), c.use_updater(),
                                                   c.trees_per_train(), c.percent_update_trees());
    // The record that completes a window trains it within its call.
    node.own_learning_work(model->learn_work);
    return model;
}
