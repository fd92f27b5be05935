#pragma once

// The samplers family as the catalogue sees it (common/family.hpp). The samplers in front of a
// classifier.

#include "algorithms/samplers/samplers.hpp"
#include "common/family.hpp"

namespace ko::families {

struct samplers {
    using model_classes = ko::persist::class_list<RandomUnderSampler, RandomOverSampler, RandomSampler>;
    static constexpr std::string_view model_rows[] = {"RandomSampler"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kRandomSamplerConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
