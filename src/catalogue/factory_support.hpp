#pragma once

#include <string>
#include <string_view>

#include "catalogue/families.hpp"

// Steps shared by the model factory and the part factories.
namespace ko::factory {

// For a catalogue entry whose class is not part of the engine yet. Distinct
// from "invalid algorithm": the name is known, the implementation is missing.
[[noreturn]] void not_available(std::string_view name);

// Refuses the row `name` when this build left its family out (std::runtime_error
// "not available in this build: NAME"): the name is known, this build lacks its family.
void require_built(ko::catalogue::Family family, std::string_view name);

// The configured text-model id, or, when it is empty, the process-wide default
// (announced on standard error as "No model specified for <owner>, using
// default <id>"). Reading the default may throw ConfigError.
std::string text_model_or_default(const std::string& configured, std::string_view owner);

}  // namespace ko::factory
