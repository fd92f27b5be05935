#pragma once

// The samplers family as the catalogue sees it (common/family.hpp). The samplers in front of a
// classifier.

#include "algorithms/samplers/samplers.hpp"
#include "common/family.hpp"

namespace ko::families {

struct samplers {
    using model_classes = ko::persist::class_list<RandomUnderSampler, RandomOverSampler, RandomSampler>;
    static std::unique_ptr<Model> build_sampler(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"RandomSampler", config::ModelConfig::kRandomSamplerConfig, &build_sampler},
    };
};

}  // namespace ko::families
