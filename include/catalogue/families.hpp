#pragma once

// The families of the engine's classes and which of them this build holds.
//
// Each family is one library. A family over a heavy external engine (libtorch,
// ONNX Runtime, XGBoost, LightGBM, llama.cpp, the embedded Python interpreter)
// is built only when that engine's build option is on; every option is on by
// default. Each factory row names the family of its class, and a row whose
// family this build left out is refused with std::runtime_error
// "not available in this build: NAME". Such a row stays in its table in every
// build; only the code that includes the family's headers and builds its class
// sits under `#if KOLVANE_WITH_...` (the catalogue is compiled with each option
// defined as 0 or 1).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ko::catalogue {

enum class Family : std::uint8_t {
    // Always built.
    preprocess,
    hoeffding_tree,
    stochastic_gradient_tree,
    amf,
    factorization_machines,
    naive_bayes,
    snarimax,
    rcf,
    hst,
    mstream,
    ensembles,  // ensembles, samplers, projections, embedding chains, bandits, model selection
    remote,     // the REST and gRPC clients
    // Each behind the build option of its engine.
    neural,         // libtorch
    onnx,           // ONNX Runtime
    xgboost,        // XGBoost
    lightgbm,       // LightGBM
    llama,          // llama.cpp and its CLIP image encoder
    python_hosted,  // the embedded Python interpreter
};

struct FamilyFacts {
    Family family;
    std::string_view name;    // the family's folder and library name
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
