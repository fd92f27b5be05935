#include "algorithms/rcf/family.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Settings under which a forest never reports a score are refused before it
// is made: a tree holds at most sample_size points, so a larger output_after
// keeps every score at 0, and a time_decay that is not finite makes every
// sampler weight infinite or not a number.
void check_settings(const config::RCFConfig& c) {
    if (c.sample_size() >= 1 && c.output_after() > c.sample_size())
        throw std::invalid_argument("RandomCutForest output_after must be at most sample_size (" +
                                    std::to_string(c.sample_size()) + "), got " + std::to_string(c.output_after()));
    if (!std::isfinite(c.time_decay())) {
        std::ostringstream text;
        text << "RandomCutForest time_decay must be a finite number, got " << c.time_decay();
        throw std::invalid_argument(text.str());
    }
}

}  // namespace

std::unique_ptr<Model> ko::families::rcf::build_forest(const ko::factory::ModelNode& node) {
    const config::RCFConfig& c = node.settings().rcf_config();
    check_settings(c);
    return std::make_unique<RandomCutForest>(node.N, c.time_decay(), c.number_of_trees(), c.output_after(),
                                             c.sample_size());
}
