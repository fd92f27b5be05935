#pragma once

#include <string_view>

#include "catalogue/families.hpp"

// Steps shared by the model factory and the part factories.
namespace ko::factory {

// Refuses the row `name` when this build left its family out (std::runtime_error
// "not available in this build: NAME"): the name is known, this build lacks its family.
void require_built(ko::catalogue::Family family, std::string_view name);

}  // namespace ko::factory
