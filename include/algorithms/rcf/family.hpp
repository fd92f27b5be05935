#pragma once

// The rcf family as the catalogue sees it (common/family.hpp). The random cut forest.

#include "algorithms/rcf/rcf.hpp"
#include "common/family.hpp"

namespace ko::families {

struct rcf {
    using model_classes = ko::persist::class_list<RandomCutForest>;
    static std::unique_ptr<Model> build_forest(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"RCF", config::ModelConfig::kRcfConfig, &build_forest},
    };
};

}  // namespace ko::families
