#pragma once

// The hst family as the catalogue sees it (common/family.hpp). Half-space trees.

#include "algorithms/hst/hst.hpp"
#include "common/family.hpp"

namespace ko::families {

struct hst {
    using model_classes = ko::persist::class_list<HalfSpaceTrees>;
    static std::unique_ptr<Model> build_hst(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"HST", config::ModelConfig::kHstConfig, &build_hst},
    };
};

}  // namespace ko::families
