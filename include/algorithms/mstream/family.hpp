#pragma once

// The mstream family as the catalogue sees it (common/family.hpp). MStream.

#include "algorithms/mstream/mstream.hpp"
#include "common/family.hpp"

namespace ko::families {

struct mstream {
    using model_classes = ko::persist::class_list<MStream>;
    static constexpr std::string_view model_rows[] = {"MStream"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
