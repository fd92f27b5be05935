#pragma once

// The mstream family as the catalogue sees it (common/family.hpp). MStream.

#include "algorithms/mstream/mstream.hpp"
#include "common/family.hpp"

namespace ko::families {

struct mstream {
    using model_classes = ko::persist::class_list<MStream>;
    static constexpr std::string_view model_rows[] = {"MStream"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {config::ModelConfig::kMstreamConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
