#include "algorithms/rcf/family.hpp"

std::unique_ptr<Model> ko::families::rcf::build_model(const ko::factory::ModelNode& node) {
    const config::RCFConfig& c = node.settings().rcf_config();
    return std::make_unique<RandomCutForest>(node.N, c.time_decay(), c.number_of_trees(), c.output_after(),
                                             c.sample_size());
}
