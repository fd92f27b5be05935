#pragma once

// The mstream family as the catalogue sees it (common/family.hpp). MStream.

#include "algorithms/mstream/mstream.hpp"
#include "common/family.hpp"

namespace ko::families {

struct mstream {
    using model_classes = ko::persist::class_list<MStream>;
    static std::unique_ptr<Model> build_mstream(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"MStream", config::ModelConfig::kMstreamConfig, &build_mstream},
    };
};

}  // namespace ko::families
