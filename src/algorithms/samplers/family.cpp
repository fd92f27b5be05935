/*
 * Builds a sampler from its settings: checks the class counts, builds the child that will do the
 * learning, then picks the sampler type by method name. The child comes first because the sampler
 * takes ownership of it.
 */
#include "algorithms/samplers/family.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

std::unique_ptr<Model> ko::families::samplers::build_sampler(const ko::factory::ModelNode& node) {
    const config::RandomSamplerConfig& c = node.settings().random_sampler_config();
    if (c.n_classes() < 1)
        throw std::invalid_argument("RandomSampler n_classes must be at least 1, got " + std::to_string(c.n_classes()));
    // The range copy below reads n_classes entries, so a shorter list must be refused first.
    if (c.desired_dist_size() < c.n_classes())
        throw std::invalid_argument("RandomSampler desired_dist needs one entry per class (" +
                                    std::to_string(c.n_classes()) + "), got " +
                                    std::to_string(c.desired_dist_size()));
    const std::string& method = c.sampling_method();
    // Entries past n_classes are ignored.
    std::vector<float> distribution(c.desired_dist().begin(), c.desired_dist().begin() + c.n_classes());
    // Runs before the constructors check the shares; expected_learns skips unusable shares, so the
    // result is finite even then.
    const double learns = ClassificationSampler::expected_learns(method, distribution, c.sampling_rate());
    std::unique_ptr<Model> child = node.child(1, node.input, std::max(learns, 1.0), learns);
    ko::factory::require_child_classes(node, c.n_classes(), *child, 1);
    // The samplers adopt the child also when their constructor throws.
    if (method == "under")
        return std::unique_ptr<Model>(new RandomUnderSampler(child.release(), c.n_classes(), distribution, c.seed()));
    if (method == "over")
        return std::unique_ptr<Model>(new RandomOverSampler(child.release(), c.n_classes(), distribution, c.seed()));
    // Any other method name means the rate sampler, as in expected_learns.
    return std::unique_ptr<Model>(
        new RandomSampler(child.release(), c.n_classes(), distribution, c.seed(), c.sampling_rate()));
}
