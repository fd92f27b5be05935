#include "algorithms/amf/family.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

// The forests' engines are seeded from the steady clock, read once per build:
// two forests built from one configuration grow differently.
int64_t clock_seed() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A step that is not finite turns the aggregation weights into infinity or
// not a number at the first record, and every prediction with them.
void check_step(const char* who, float step) {
    if (std::isfinite(step)) return;
    std::ostringstream text;
    text << who << " step must be a finite number, got " << step;
    throw std::invalid_argument(text.str());
}

// A call walks every tree of the forest, some ten trees a microsecond.
double forest_work(int32_t n_estimators) { return n_estimators / 8.0; }

}  // namespace

std::unique_ptr<Model> ko::families::amf::build_classifier(const ko::factory::ModelNode& node) {
    const config::AMFClassifierConfig& c = node.settings().amf_classifier_config();
    check_step("AMFClassifier", c.step());
    auto forest = std::make_unique<AMFClassifier>(node.N, c.n_classes(), c.n_estimators(), c.step(),
                                                  c.use_aggregation(), c.dirichlet(), c.split_pure(), clock_seed());
    node.own_work(forest_work(c.n_estimators()));  // once the forest has checked its own sizes
    return forest;
}

std::unique_ptr<Model> ko::families::amf::build_regressor(const ko::factory::ModelNode& node) {
    const config::AMFRegressorConfig& c = node.settings().amf_regressor_config();
    check_step("AMFRegressor", c.step());
    auto forest = std::make_unique<AMFRegressor>(node.N, c.n_estimators(), c.step(), c.use_aggregation(),
                                                 c.dirichlet(), clock_seed());
    node.own_work(forest_work(c.n_estimators()));
    return forest;
}
