#pragma once

// The snarimax family as the catalogue sees it (common/family.hpp). The SNARIMAX forecaster.

#include "algorithms/snarimax/snarimax.hpp"
#include "common/family.hpp"

namespace ko::families {

struct snarimax {
    using model_classes = ko::persist::class_list<SNARIMAX>;
    static std::unique_ptr<Model> build_forecaster(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"SNARIMAX", config::ModelConfig::kSnarimaxConfig, &build_forecaster},
    };
};

}  // namespace ko::families
