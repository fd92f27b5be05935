#pragma once

// The families of the engine's classes and which of them this build holds.
//
// Each family is one library, declared in its own folder (family.cmake), with
// its classes and factory rows in its family.hpp (common/family.hpp); the build
// lists them for the catalogue (catalogue/family_list.hpp, written at
// configuration). A family over a heavy external engine (libtorch, ONNX
// Runtime, XGBoost, LightGBM, llama.cpp, the embedded Python interpreter) is
// built only when that engine's build option is on; every option is on by
// default. Each factory row belongs to the family that lists it, and a row
// whose family this build left out is refused with std::runtime_error
// "not available in this build: NAME". Such a row stays in its table in every
// build; only its builder is left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "catalogue/family_list.hpp"

namespace ko::catalogue {

// One value per declared family, named as the family.
enum class Family : std::uint8_t {
#define KOLVANE_FAMILY_VALUE(family, option, in_build) family,
    KOLVANE_FAMILIES(KOLVANE_FAMILY_VALUE)
#undef KOLVANE_FAMILY_VALUE
};

struct FamilyFacts {
    Family family;
    std::string_view name;    // the family's name; its library is kolvane_<name>
    std::string_view option;  // its build option; empty when always built
    bool built;               // in this build
};

// One entry per family, in the enumeration's order.
std::span<const FamilyFacts> families();
const FamilyFacts& facts(Family family);
inline bool built(Family family) { return facts(family).built; }

// One row of a factory: the name it answers to and the family of its class.
struct RowFamily {
    std::string_view name;
    Family family;
};

// The rows of modelFromConfig and of createPreProcessorFromConfig, each in its
// factory's order of comparison.
std::span<const RowFamily> model_rows();
std::span<const RowFamily> preprocessor_rows();

// The family of the row `name`; empty when the factory has no such row.
std::optional<Family> model_family(std::string_view algorithm);
std::optional<Family> preprocessor_family(std::string_view name);

}  // namespace ko::catalogue
