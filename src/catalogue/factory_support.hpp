#pragma once

#include <string>
#include <string_view>

#include "catalogue/families.hpp"

// Steps shared by the model factory and the part factories.
namespace ko::factory {

// Refuses the row `name` when this build left its family out (std::runtime_error
// "not available in this build: NAME"): the name is known, this build lacks its family.
void require_built(ko::catalogue::Family family, std::string_view name);

// A name as a refusal gives it: the name, or that the entry has no `key`.
std::string given(std::string_view name, const char* key);

// The refusals of a name that no family knows, for the part factories that
// answer it with an empty pointer: the name (or that the entry gave none), the
// setting, and the names it takes.
std::string unknown_contextual_bandit(std::string_view name);
std::string unknown_preprocessor(std::string_view name);

}  // namespace ko::factory
