#include "algorithms/hst/family.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Half-space trees see their numerical fields in [0, 1], behind a min-max scaler.
std::unique_ptr<Model> ko::families::hst::build_hst(const ko::factory::ModelNode& node) {
    const config::HSTConfig& c = node.settings().hst_config();
    // Refused on the numbers alone, before the limits or the scaler take memory.
    HalfSpaceTrees::check_configuration(c.n_trees(), c.height(), static_cast<std::size_t>(node.N));
    // A window that never ends leaves every score at 0.
    if (c.window_size() < 1)
        throw std::invalid_argument("HalfSpaceTrees window_size must be at least 1, got " +
                                    std::to_string(c.window_size()));
    std::vector<std::pair<float, float>> limits(node.N, {0.0f, 1.0f});
    return node.behind_min_max(std::make_unique<HalfSpaceTrees>(c.n_trees(), c.height(), c.window_size(), limits));
}
