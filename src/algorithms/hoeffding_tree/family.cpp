#include "algorithms/hoeffding_tree/family.hpp"

std::unique_ptr<Model> ko::families::hoeffding_tree::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "HoeffdingTreeClassifier") {
        const config::HoeffdingClassifierConfig& c = node.settings().hoeffding_classifier_config();
        // An unknown split method is refused by the tree itself.
        return std::make_unique<HoeffdingTreeClassifier>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                         c.n_classes(), c.leaf_pred_method(), c.split_method());
    }
    // HoeffdingTreeRegressor. The leaf method is looked at by the first prediction.
    const config::HoeffdingRegressorConfig& c = node.settings().hoeffding_regressor_config();
    return std::make_unique<HoeffdingTreeRegressor>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                    c.leaf_pred_method());
}
