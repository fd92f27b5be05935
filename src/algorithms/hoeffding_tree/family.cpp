#include "algorithms/hoeffding_tree/family.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Settings that build a tree which never splits or never predicts are
// refused before the tree is made: delta outside (0, 1] makes the Hoeffding
// bound infinite or not a number, and a leaf method other than the one each
// tree knows fails every prediction. Stored trees are not checked again.
void check_settings(const char* who, float delta, const std::string& leaf_pred_method, const char* leaf_method) {
    if (!(delta > 0.0f && delta <= 1.0f)) {
        std::ostringstream text;
        text << who << " delta must lie in (0, 1], got " << delta;
        throw std::invalid_argument(text.str());
    }
    if (leaf_pred_method != leaf_method)
        throw std::invalid_argument(std::string(who) + " leaf_pred_method must be \"" + leaf_method + "\", got \"" +
                                    leaf_pred_method + "\"");
}

}  // namespace

std::unique_ptr<Model> ko::families::hoeffding_tree::build_classifier(const ko::factory::ModelNode& node) {
    const config::HoeffdingClassifierConfig& c = node.settings().hoeffding_classifier_config();
    check_settings("HoeffdingTreeClassifier", c.delta(), c.leaf_pred_method(), "mc");
    // An unknown split method is refused by the tree itself.
    return std::make_unique<HoeffdingTreeClassifier>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                     c.n_classes(), c.leaf_pred_method(), c.split_method());
}

std::unique_ptr<Model> ko::families::hoeffding_tree::build_regressor(const ko::factory::ModelNode& node) {
    const config::HoeffdingRegressorConfig& c = node.settings().hoeffding_regressor_config();
    check_settings("HoeffdingTreeRegressor", c.delta(), c.leaf_pred_method(), "mean");
    return std::make_unique<HoeffdingTreeRegressor>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                    c.leaf_pred_method());
}
