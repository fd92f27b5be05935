/*
 * Expands the KOLVANE_FAMILIES list into one constant table and finds the family behind a model's
 * or preprocessor's name by searching the row lists that the factories supply.
 */
#include "catalogue/families.hpp"

#include <algorithm>
#include <array>

namespace ko::catalogue {

namespace {

// One element per family, in the order of the list. facts() uses the enum's value as the index
// with no range check, so the enumerators must count from 0 in this same order.
constexpr FamilyFacts kFamilies[] = {
#define KOLVANE_FAMILY_FACTS(family, option, in_build) FamilyFacts{Family::family, #family, option, (in_build) != 0},
    KOLVANE_FAMILIES(KOLVANE_FAMILY_FACTS)
#undef KOLVANE_FAMILY_FACTS
};

// The match is exact, case included; of rows that share a name the first answers.
std::optional<Family> find(std::span<const RowFamily> rows, std::string_view name) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const RowFamily& row) { return row.name == name; });
    if (it == rows.end()) return std::nullopt;
    return it->family;
}

}  // namespace

std::span<const FamilyFacts> families() { return kFamilies; }

const FamilyFacts& facts(Family family) { return kFamilies[static_cast<std::size_t>(family)]; }

std::optional<Family> model_family(std::string_view algorithm) { return find(model_rows(), algorithm); }

std::optional<Family> preprocessor_family(std::string_view name) { return find(preprocessor_rows(), name); }

}  // namespace ko::catalogue
