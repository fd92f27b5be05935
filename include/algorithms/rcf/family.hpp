#pragma once

// The rcf family as the catalogue sees it (common/family.hpp). The random cut forest.

#include "algorithms/rcf/rcf.hpp"
#include "common/family.hpp"

namespace ko::families {

struct rcf {
    using model_classes = ko::persist::class_list<RandomCutForest>;
    static constexpr std::string_view model_rows[] = {"RCF"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {config::ModelConfig::kRcfConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
