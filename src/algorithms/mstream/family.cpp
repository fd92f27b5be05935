#include "algorithms/mstream/family.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

std::unique_ptr<Model> ko::families::mstream::build_mstream(const ko::factory::ModelNode& node) {
    const config::MStreamConfig& c = node.settings().mstream_config();
    // A factor that is not finite turns the current counts into infinity or
    // not a number at the second tick, and every score after it.
    if (!std::isfinite(c.factor())) {
        std::ostringstream text;
        text << "MStream factor must be a finite number, got " << c.factor();
        throw std::invalid_argument(text.str());
    }
    return std::make_unique<MStream>(c.num_rows(), c.num_buckets(), c.factor(), node.N, node.C);
}
