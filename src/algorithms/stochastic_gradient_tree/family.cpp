#include "algorithms/stochastic_gradient_tree/family.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Settings under which a tree never splits are refused before it is made:
// delta outside (0, 1] passes no split test, and a lambda or gamma that is
// not finite makes every candidate's loss change 0 or not a number.
template <class Config>
void check_settings(const char* who, const Config& c) {
    std::ostringstream text;
    text << who << ' ';
    if (!(c.delta() > 0.0f && c.delta() <= 1.0f))
        text << "delta must lie in (0, 1], got " << c.delta();
    else if (!std::isfinite(c.lambda()))
        text << "lambda must be a finite number, got " << c.lambda();
    else if (!std::isfinite(c.gamma()))
        text << "gamma must be a finite number, got " << c.gamma();
    else
        return;
    throw std::invalid_argument(text.str());
}

// Stochastic gradient trees sit behind a min-max scaler; every categorical
// field may be split on and the root's raw prediction starts at 0.
template <class Tree, class Config>
std::unique_ptr<Model> build_sgt(const ko::factory::ModelNode& node, const char* who, const Config& c) {
    check_settings(who, c);
    return node.behind_min_max(std::make_unique<Tree>(node.N, node.C, c.delta(), c.grace_period(), c.lambda(),
                                                      c.gamma(), std::vector<int32_t>{}, 0.0f, true));
}

}  // namespace

std::unique_ptr<Model> ko::families::stochastic_gradient_tree::build_classifier(const ko::factory::ModelNode& node) {
    return build_sgt<SGTClassifier>(node, "SGTClassifier", node.settings().sgt_classifier_config());
}

std::unique_ptr<Model> ko::families::stochastic_gradient_tree::build_regressor(const ko::factory::ModelNode& node) {
    return build_sgt<SGTRegressor>(node, "SGTRegressor", node.settings().sgt_regressor_config());
}
