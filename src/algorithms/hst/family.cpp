#include "algorithms/hst/family.hpp"

#include <utility>
#include <vector>

// Half-space trees see their numerical fields in [0, 1], behind a min-max scaler.
std::unique_ptr<Model> ko::families::hst::build_model(const ko::factory::ModelNode& node) {
    const config::HSTConfig& c = node.settings().hst_config();
    // Refused on the numbers alone, before the limits or the scaler take memory.
    HalfSpaceTrees::check_configuration(c.n_trees(), c.height(), static_cast<std::size_t>(node.N));
    std::vector<std::pair<float, float>> limits(node.N, {0.0f, 1.0f});
    return node.behind_min_max(std::make_unique<HalfSpaceTrees>(c.n_trees(), c.height(), c.window_size(), limits));
}
