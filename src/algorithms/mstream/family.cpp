#include "algorithms/mstream/family.hpp"

std::unique_ptr<Model> ko::families::mstream::build_model(const ko::factory::ModelNode& node) {
    const config::MStreamConfig& c = node.settings().mstream_config();
    return std::make_unique<MStream>(c.num_rows(), c.num_buckets(), c.factor(), node.N, node.C);
}
