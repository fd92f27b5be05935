#include "algorithms/amf/family.hpp"

#include <chrono>
#include <cstdint>

namespace {

// The forests' engines are seeded from the steady clock, read once per build:
// two forests built from one configuration grow differently.
int64_t clock_seed() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

std::unique_ptr<Model> ko::families::amf::build_model(const ko::factory::ModelNode& node) {
    if (node.algorithm() == "AMFClassifier") {
        const config::AMFClassifierConfig& c = node.settings().amf_classifier_config();
        return std::make_unique<AMFClassifier>(node.N, c.n_classes(), c.n_estimators(), c.step(),
                                               c.use_aggregation(), c.dirichlet(), c.split_pure(), clock_seed());
    }
    const config::AMFRegressorConfig& c = node.settings().amf_regressor_config();
    return std::make_unique<AMFRegressor>(node.N, c.n_estimators(), c.step(), c.use_aggregation(), c.dirichlet(),
                                          clock_seed());
}
