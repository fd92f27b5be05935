#include "catalogue/families.hpp"

#include <algorithm>
#include <array>

// The build passes each engine option to the catalogue as 0 or 1.
#if !defined(KOLVANE_WITH_TORCH) || !defined(KOLVANE_WITH_ONNXRUNTIME) || !defined(KOLVANE_WITH_XGBOOST) || \
    !defined(KOLVANE_WITH_LIGHTGBM) || !defined(KOLVANE_WITH_LLAMA) || !defined(KOLVANE_WITH_PYTHON_MODELS)
#error "the catalogue is compiled without the engine options of the build"
#endif

namespace ko::catalogue {

namespace {

constexpr std::array kFamilies{
    FamilyFacts{Family::preprocess, "preprocess", "", true},
    FamilyFacts{Family::hoeffding_tree, "hoeffding_tree", "", true},
    FamilyFacts{Family::stochastic_gradient_tree, "stochastic_gradient_tree", "", true},
    FamilyFacts{Family::amf, "amf", "", true},
    FamilyFacts{Family::factorization_machines, "factorization_machines", "", true},
    FamilyFacts{Family::naive_bayes, "naive_bayes", "", true},
    FamilyFacts{Family::snarimax, "snarimax", "", true},
    FamilyFacts{Family::rcf, "rcf", "", true},
    FamilyFacts{Family::hst, "hst", "", true},
    FamilyFacts{Family::mstream, "mstream", "", true},
    FamilyFacts{Family::ensembles, "ensembles", "", true},
    FamilyFacts{Family::remote, "remote", "", true},
    FamilyFacts{Family::neural, "neural", "KOLVANE_WITH_TORCH", KOLVANE_WITH_TORCH != 0},
    FamilyFacts{Family::onnx, "onnx", "KOLVANE_WITH_ONNXRUNTIME", KOLVANE_WITH_ONNXRUNTIME != 0},
    FamilyFacts{Family::xgboost, "xgboost", "KOLVANE_WITH_XGBOOST", KOLVANE_WITH_XGBOOST != 0},
    FamilyFacts{Family::lightgbm, "lightgbm", "KOLVANE_WITH_LIGHTGBM", KOLVANE_WITH_LIGHTGBM != 0},
    FamilyFacts{Family::llama, "llama", "KOLVANE_WITH_LLAMA", KOLVANE_WITH_LLAMA != 0},
    FamilyFacts{Family::python_hosted, "python_hosted", "KOLVANE_WITH_PYTHON_MODELS", KOLVANE_WITH_PYTHON_MODELS != 0},
};

constexpr bool in_enumeration_order() {
    for (std::size_t i = 0; i < kFamilies.size(); ++i)
        if (static_cast<std::size_t>(kFamilies[i].family) != i) return false;
    return true;
}
static_assert(in_enumeration_order(), "one entry per family, in the enumeration's order");
static_assert(kFamilies.back().family == Family::python_hosted, "the table ends with the enumeration's last family");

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
