#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a refusal of a name that matches nothing adds: the names the caller
// may have meant. Names are compared without regard to case, by the number
// of letters put in, left out, changed or swapped with their neighbour.
namespace ko::catalogue {

// The names of `known` nearest to `given`, in their order in `known`: those
// at the least distance, at most three, when that distance is at most a third
// of the given name's length (and at least 2); empty when none is that near.
std::vector<std::string_view> nearest_names(std::string_view given, std::span<const std::string_view> known);

// The names quoted and joined: "a", "b" or "c".
std::string quoted_names(std::span<const std::string_view> names);

// What follows a refusal of `given` as a value of `setting`, after a space:
// (did you mean "x"?) for the nearest names, else (SETTING takes "a", ... or "z").
std::string names_hint(std::string_view given, std::span<const std::string_view> known, std::string_view setting);

}  // namespace ko::catalogue
