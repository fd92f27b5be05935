#pragma once

// The snarimax family as the catalogue sees it (common/family.hpp). The SNARIMAX forecaster.

#include "algorithms/snarimax/snarimax.hpp"
#include "common/family.hpp"

namespace ko::families {

struct snarimax {
    using model_classes = ko::persist::class_list<SNARIMAX>;
    static constexpr std::string_view model_rows[] = {"SNARIMAX"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {config::ModelConfig::kSnarimaxConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
