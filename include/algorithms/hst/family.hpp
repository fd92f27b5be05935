#pragma once

// The hst family as the catalogue sees it (common/family.hpp). Half-space trees.

#include "algorithms/hst/hst.hpp"
#include "common/family.hpp"

namespace ko::families {

struct hst {
    using model_classes = ko::persist::class_list<HalfSpaceTrees>;
    static constexpr std::string_view model_rows[] = {"HST"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {config::ModelConfig::kHstConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
